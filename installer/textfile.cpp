// Text files through Python's own open(): default encoding, newline
// translation on read, the platform's line separator on write. Rewrites are
// atomic so that a failure never leaves the host's front end cut short.
#include "installer.hpp"

namespace installer {

namespace {

// Cleanup on a failed rewrite: the first error is the one the caller sees.
template <class F>
void keep_error(F&& cleanup) {
  pyx::keeping_pending_error(pyx::CleanupError::drop, cleanup);
}

// with open(path, "r") as f: return f.<method>()
pyx::Ref read_with(PyObject* path, const char* method) {
  pyx::Ref mode = pyx::str("r");
  pyx::Ref f = pyx::call(pyx::builtin("open").get(), path, mode.get());
  return pyx::finally([&] { return pyx::call_method(f.get(), method); },
                      [&] { pyx::call_method(f.get(), "close"); });
}

long long as_long(PyObject* v) {
  long long x = PyLong_AsLongLong(v);
  if (x == -1 && PyErr_Occurred()) throw pyx::Error{};
  return x;
}

// Matches what os.open raises for an existing name, to try the next one.
bool file_exists_error() {
  if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) return false;
  PyErr_Clear();
  return true;
}

// fd, name = a new file beside `target`, created exclusively (mode 0o600).
// Binary on Windows so that only the text layer translates newlines.
std::pair<pyx::Ref, pyx::Ref> create_temporary(PyObject* os, PyObject* target) {
  pyx::Ref path = pyx::getattr(os, "path");
  pyx::Ref parts = pyx::call_method(path.get(), "split", target);
  PyObject* folder = PyTuple_GET_ITEM(parts.get(), 0);
  PyObject* name = PyTuple_GET_ITEM(parts.get(), 1);
  long long flags = as_long(pyx::getattr(os, "O_WRONLY").get()) |
                    as_long(pyx::getattr(os, "O_CREAT").get()) |
                    as_long(pyx::getattr(os, "O_EXCL").get());
  for (const char* extra : {"O_BINARY", "O_NOINHERIT"}) {
    if (pyx::hasattr(os, extra)) flags |= as_long(pyx::getattr(os, extra).get());
  }
  pyx::Ref flags_obj = pyx::integer(flags);
  pyx::Ref mode = pyx::integer(0600);
  pyx::Ref six = pyx::integer(6);
  for (int attempt = 0;; ++attempt) {
    // f".{name}.{os.urandom(6).hex()}.tmp"
    pyx::Ref token = pyx::call_method(pyx::call_method(os, "urandom", six.get()).get(), "hex");
    pyx::Ref temp_name = pyx::Ref::steal(PyUnicode_FromFormat(".%U.%U.tmp", name, token.get()));
    pyx::Ref temp = pyx::call_method(path.get(), "join", folder, temp_name.get());
    PyObject* fd = PyObject_CallMethod(os, "open", "OOO", temp.get(), flags_obj.get(), mode.get());
    if (fd) return {pyx::Ref::steal(fd), temp};
    if (attempt >= 99 || !file_exists_error()) throw pyx::Error{};
  }
}

}  // namespace

pyx::Ref read_lines(PyObject* path) {
  return pyx::Ref::steal(PySequence_List(read_with(path, "readlines").get()));
}

pyx::Ref read_text(PyObject* path) { return read_with(path, "read"); }

void rewrite(PyObject* module, PyObject* path, PyObject* pieces) {
  pyx::Ref os = ns(module, "os");
  // Resolve links first: the link stays, the file it names is replaced.
  // Decoded to str (surrogateescape, so any bytes path round-trips) so that
  // the temporary name below is always built from text.
  pyx::Ref resolved = pyx::call_method(pyx::getattr(os.get(), "path").get(), "realpath", path);
  pyx::Ref target = pyx::call_method(os.get(), "fsdecode", resolved.get());
  // A target we may not write fails here with the PermissionError that
  // open(path, "w") gives, before anything is written (os.replace would not).
  {
    pyx::Ref wronly = pyx::getattr(os.get(), "O_WRONLY");
    pyx::Ref fd = pyx::call_method(os.get(), "open", path, wronly.get());
    pyx::call_method(os.get(), "close", fd.get());
  }
  pyx::Ref st = pyx::call_method(os.get(), "stat", target.get());
  // stat.S_IMODE(st.st_mode)
  pyx::Ref mode = pyx::integer(as_long(pyx::getattr(st.get(), "st_mode").get()) & 07777);

  std::pair<pyx::Ref, pyx::Ref> created = create_temporary(os.get(), target.get());
  pyx::Ref fd = std::move(created.first);
  pyx::Ref temp = std::move(created.second);
  try {
    pyx::Ref f;
    try {
      pyx::Ref w = pyx::str("w");
      f = pyx::call(pyx::builtin("open").get(), fd.get(), w.get());
    } catch (const pyx::Error&) {
      keep_error([&] { pyx::call_method(os.get(), "close", fd.get()); });
      throw;
    }
    try {
      pyx::call_method(f.get(), "writelines", pieces);
      pyx::call_method(f.get(), "flush");
      pyx::call_method(os.get(), "fsync", pyx::call_method(f.get(), "fileno").get());
    } catch (const pyx::Error&) {
      keep_error([&] { pyx::call_method(f.get(), "close"); });
      throw;
    }
    pyx::call_method(f.get(), "close");
    pyx::call_method(os.get(), "chmod", temp.get(), mode.get());
    pyx::call_method(os.get(), "replace", temp.get(), target.get());
  } catch (const pyx::Error&) {
    keep_error([&] { pyx::call_method(os.get(), "unlink", temp.get()); });
    throw;
  }
}

}  // namespace installer
