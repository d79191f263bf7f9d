import sys

from velmora_lab.cli import main

sys.exit(main())
