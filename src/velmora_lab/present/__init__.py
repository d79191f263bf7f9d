"""The lab's results in words and files: rows (the summary's and the tables'
text), terminal (their printing), output (CSV and JSON) and report (the HTML
page, which needs the lab's extras). Nothing here plays a session or reads
the command line."""
