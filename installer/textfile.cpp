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

// Our temporary files are ".velmora-tmp.<target's name>.<12 hex digits>".
constexpr const char* kTempPrefix = ".velmora-tmp.";
constexpr Py_ssize_t kTokenLength = 12;  // os.urandom(6).hex()

// folder, name = os.path.split(target), unpacked as Python unpacks any
// iterable (the namespace's os may return a list, or nothing that unpacks).
std::pair<pyx::Ref, pyx::Ref> split_folder(PyObject* os, PyObject* target) {
  pyx::Ref parts = pyx::call_method(pyx::getattr(os, "path").get(), "split", target);
  std::vector<pyx::Ref> got = pyx::unpack(parts.get(), 2);
  return {std::move(got[0]), std::move(got[1])};
}

// f"{value}"
pyx::Ref formatted(PyObject* value) {
  pyx::Ref empty = pyx::str("");
  return pyx::Ref::steal(PyObject_Format(value, empty.get()));
}

// fcntl where the platform has it (None elsewhere: Windows refuses to remove
// a file another process holds open, which protects a live rewrite there).
pyx::Ref fcntl_module() {
  PyObject* m = PyImport_ImportModule("fcntl");
  if (m) return pyx::Ref::steal(m);
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw pyx::Error{};
  PyErr_Clear();
  return pyx::none();
}

// fcntl.flock(fd, LOCK_EX | LOCK_NB); false when another process holds it.
bool try_lock(PyObject* fcntl, PyObject* fd) {
  long long op = as_long(pyx::getattr(fcntl, "LOCK_EX").get()) |
                 as_long(pyx::getattr(fcntl, "LOCK_NB").get());
  if (PyObject* r = PyObject_CallMethod(fcntl, "flock", "OL", fd, op)) {
    pyx::Ref::steal(r);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_BlockingIOError)) throw pyx::Error{};
  PyErr_Clear();
  return false;
}

// entry == prefix + 12 lower-case hex digits
bool is_our_temporary(PyObject* entry, PyObject* prefix) {
  if (!PyUnicode_Check(entry)) return false;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(prefix);
  if (PyUnicode_GET_LENGTH(entry) != n + kTokenLength) return false;
  if (PyUnicode_Tailmatch(entry, prefix, 0, n, -1) != 1) return false;
  for (Py_ssize_t i = n; i < n + kTokenLength; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(entry, i);
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes what killed rewrites of this target left beside it: our plain
// files for this target's name, unless a live rewrite still holds one. An
// OSError (gone already, no access) leaves that file.
void remove_stale(PyObject* os, PyObject* fcntl, PyObject* folder, PyObject* prefix) {
  pyx::Ref path = pyx::getattr(os, "path");
  auto skip_os_error = [] {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) throw pyx::Error{};
    PyErr_Clear();
  };
  pyx::Ref listed;
  try {
    listed = pyx::call_method(os, "listdir", pyx::truthy(folder) ? folder : pyx::str(".").get());
  } catch (const pyx::Error&) {
    skip_os_error();
    return;
  }
  for (const pyx::Ref& entry : pyx::iterate(listed.get())) {
    if (!is_our_temporary(entry.get(), prefix)) continue;
    pyx::Ref stale = pyx::call_method(path.get(), "join", folder, entry.get());
    try {
      pyx::Ref st = pyx::call_method(os, "lstat", stale.get());
      if ((as_long(pyx::getattr(st.get(), "st_mode").get()) & 0170000) != 0100000) continue;
      if (fcntl == Py_None) {
        pyx::call_method(os, "unlink", stale.get());
        continue;
      }
      pyx::Ref rdonly = pyx::getattr(os, "O_RDONLY");
      pyx::Ref fd = pyx::call_method(os, "open", stale.get(), rdonly.get());
      pyx::finally(
          [&] {
            if (try_lock(fcntl, fd.get())) pyx::call_method(os, "unlink", stale.get());
            return pyx::none();
          },
          [&] { pyx::call_method(os, "close", fd.get()); });
    } catch (const pyx::Error&) {
      skip_os_error();
    }
  }
}

// A new file beside the target, created exclusively (mode 0o600), and held
// locked (through a second descriptor, `lock`) until it is renamed or removed.
struct Temporary {
  pyx::Ref fd, path, lock;
};

// Closes the lock descriptor once the temporary file is renamed or removed,
// keeping a pending error.
struct LockRelease {
  PyObject* os;
  const pyx::Ref& lock;
  ~LockRelease() {
    if (lock) keep_error([&] { pyx::call_method(os, "close", lock.get()); });
  }
};

// Binary on Windows so that only the text layer translates newlines.
Temporary create_temporary(PyObject* os, PyObject* fcntl, PyObject* folder, PyObject* prefix) {
  pyx::Ref path = pyx::getattr(os, "path");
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
    // f"{prefix}{os.urandom(6).hex()}"
    pyx::Ref token = formatted(pyx::call_method(pyx::call_method(os, "urandom", six.get()).get(), "hex").get());
    pyx::Ref temp_name = pyx::Ref::steal(PyUnicode_Concat(prefix, token.get()));
    pyx::Ref temp = pyx::call_method(path.get(), "join", folder, temp_name.get());
    PyObject* fd = PyObject_CallMethod(os, "open", "OOO", temp.get(), flags_obj.get(), mode.get());
    if (!fd) {
      if (attempt >= 99 || !file_exists_error()) throw pyx::Error{};
      continue;
    }
    Temporary t{pyx::Ref::steal(fd), temp, {}};
    if (fcntl == Py_None) return t;
    bool locked = false;
    try {
      try {
        locked = try_lock(fcntl, t.fd.get());
      } catch (const pyx::Error&) {
        // A file system without locks: write unprotected, as on Windows.
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
        PyErr_Clear();
        return t;
      }
      if (locked) t.lock = pyx::call_method(os, "dup", t.fd.get());
    } catch (const pyx::Error&) {
      keep_error([&] { pyx::call_method(os, "close", t.fd.get()); });
      keep_error([&] { pyx::call_method(os, "unlink", t.path.get()); });
      throw;
    }
    if (locked) return t;
    // A cleaner in another run took it first and removes it: take another name.
    pyx::call_method(os, "close", t.fd.get());
    if (attempt >= 99) {
      PyErr_SetString(PyExc_FileExistsError, "no free temporary file name");
      throw pyx::Error{};
    }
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

  std::pair<pyx::Ref, pyx::Ref> split = split_folder(os.get(), target.get());
  PyObject* folder = split.first.get();
  // f"{PREFIX}{name}."
  pyx::Ref prefix = pyx::Ref::steal(PyUnicode_FromFormat("%s%U.", kTempPrefix, formatted(split.second.get()).get()));
  pyx::Ref fcntl = fcntl_module();
  remove_stale(os.get(), fcntl.get(), folder, prefix.get());

  Temporary created = create_temporary(os.get(), fcntl.get(), folder, prefix.get());
  pyx::Ref fd = std::move(created.fd);
  pyx::Ref temp = std::move(created.path);
  const LockRelease release{os.get(), created.lock};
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
