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

// The named module, or None where the platform has no such module.
pyx::Ref optional_module(const char* name) {
  PyObject* m = PyImport_ImportModule(name);
  if (m) return pyx::Ref::steal(m);
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw pyx::Error{};
  PyErr_Clear();
  return pyx::none();
}

// fcntl where the platform has it (None elsewhere: Windows refuses to remove
// a file another process holds open, which protects a live rewrite there).
pyx::Ref fcntl_module() { return optional_module("fcntl"); }

// One try at an exclusive lock without waiting: fcntl.flock(fd, LOCK_EX |
// LOCK_NB), or with msvcrt, msvcrt.locking(fd, LK_NBLCK, 1) on the first
// byte. False when another holder has it (BlockingIOError; msvcrt says
// PermissionError); any other error propagates.
bool try_lock(const Locker& locker, PyObject* fd) {
  PyObject* m = locker.module.get();
  PyObject* busy = locker.msvcrt ? PyExc_PermissionError : PyExc_BlockingIOError;
  PyObject* r = nullptr;
  if (locker.msvcrt) {
    r = PyObject_CallMethod(m, "locking", "OOi", fd, pyx::getattr(m, "LK_NBLCK").get(), 1);
  } else {
    long long op = pyx::whole(pyx::getattr(m, "LOCK_EX")) | pyx::whole(pyx::getattr(m, "LOCK_NB"));
    r = PyObject_CallMethod(m, "flock", "OL", fd, op);
  }
  if (r) {
    pyx::Ref::steal(r);
    return true;
  }
  if (!PyErr_ExceptionMatches(busy)) throw pyx::Error{};
  PyErr_Clear();
  return false;
}

// flags | each of the named os flags that this platform has
long long with_flags(PyObject* os, long long flags, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (pyx::hasattr(os, name)) flags |= pyx::whole(pyx::getattr(os, name));
  }
  return flags;
}

// stat.S_ISREG(st.st_mode)
bool is_regular(PyObject* st) {
  return (pyx::whole(pyx::getattr(st, "st_mode")) & 0170000) == 0100000;
}

// a.st_dev == b.st_dev and a.st_ino == b.st_ino
bool same_file(PyObject* a, PyObject* b) {
  for (const char* field : {"st_dev", "st_ino"}) {
    if (!pyx::compare(pyx::getattr(a, field).get(), pyx::getattr(b, field).get(), Py_EQ)) return false;
  }
  return true;
}

// Runs f; an OSError it raises is dropped (the file is gone already, or not ours to touch).
template <class F>
void ignoring_os_error(F&& f) {
  try {
    f();
  } catch (const pyx::Error&) {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
    PyErr_Clear();
  }
}

// True while `path` (not followed) still names the file whose stat is st;
// false once it is gone or names another.
bool still_named(PyObject* os, PyObject* path, PyObject* st) {
  bool same = false;
  ignoring_os_error([&] { same = same_file(pyx::call_method(os, "lstat", path).get(), st); });
  return same;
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
// OSError (gone already, no access) leaves that file. A name swapped for
// something else between the lstat and the open is left too: the open does
// not follow a link or wait for a FIFO's writer, and the file it opens must
// be the regular file that was looked at.
void remove_stale(PyObject* os, const Locker& fcntl, PyObject* folder, PyObject* prefix) {
  pyx::Ref path = pyx::getattr(os, "path");
  pyx::Ref listed;
  ignoring_os_error([&] {
    listed = pyx::call_method(os, "listdir", pyx::truthy(folder) ? folder : pyx::str(".").get());
  });
  if (!listed) return;
  pyx::Ref flags = pyx::integer(with_flags(os, pyx::whole(pyx::getattr(os, "O_RDONLY")),
                                           {"O_NONBLOCK", "O_NOFOLLOW", "O_NOINHERIT"}));
  for (const pyx::Ref& entry : pyx::iterate(listed.get())) {
    if (!is_our_temporary(entry.get(), prefix)) continue;
    pyx::Ref stale = pyx::call_method(path.get(), "join", folder, entry.get());
    ignoring_os_error([&] {
      pyx::Ref st = pyx::call_method(os, "lstat", stale.get());
      if (!is_regular(st.get())) return;
      if (fcntl.module.get() == Py_None) {
        pyx::call_method(os, "unlink", stale.get());
        return;
      }
      pyx::Ref fd = pyx::call_method(os, "open", stale.get(), flags.get());
      pyx::finally(
          [&] {
            pyx::Ref now = pyx::call_method(os, "fstat", fd.get());
            if (is_regular(now.get()) && same_file(now.get(), st.get()) && try_lock(fcntl, fd.get())) {
              pyx::call_method(os, "unlink", stale.get());
            }
            return pyx::none();
          },
          [&] { pyx::call_method(os, "close", fd.get()); });
    });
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
Temporary create_temporary(PyObject* os, const Locker& fcntl, PyObject* folder, PyObject* prefix) {
  pyx::Ref path = pyx::getattr(os, "path");
  long long flags = pyx::whole(pyx::getattr(os, "O_WRONLY")) |
                    pyx::whole(pyx::getattr(os, "O_CREAT")) |
                    pyx::whole(pyx::getattr(os, "O_EXCL"));
  pyx::Ref flags_obj = pyx::integer(with_flags(os, flags, {"O_BINARY", "O_NOINHERIT"}));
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
    if (fcntl.module.get() == Py_None) return t;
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
      if (locked) {
        // A cleaner may have locked and removed it before we could: then
        // the lock we got is on a file that no longer has this name.
        locked = still_named(os, t.path.get(), pyx::call_method(os, "fstat", t.fd.get()).get());
      }
      if (locked) t.lock = pyx::call_method(os, "dup", t.fd.get());
    } catch (const pyx::Error&) {
      keep_error([&] { pyx::call_method(os, "close", t.fd.get()); });
      keep_error([&] { pyx::call_method(os, "unlink", t.path.get()); });
      throw;
    }
    if (locked) return t;
    // A cleaner in another run took it first and removes it (or has): take another name.
    pyx::call_method(os, "close", t.fd.get());
    if (attempt >= 99) {
      PyErr_SetString(PyExc_FileExistsError, "no free temporary file name");
      throw pyx::Error{};
    }
  }
}

// A target as rewrites name it: links resolved (the link stays, the file it
// names is replaced), decoded to str (surrogateescape, so any bytes path
// round-trips) so that the names of our files beside it are always text.
struct Target {
  pyx::Ref path, folder, name;
};

Target resolve(PyObject* os, PyObject* path) {
  pyx::Ref resolved = pyx::call_method(pyx::getattr(os, "path").get(), "realpath", path);
  pyx::Ref target = pyx::call_method(os, "fsdecode", resolved.get());
  std::pair<pyx::Ref, pyx::Ref> split = split_folder(os, target.get());
  return {target, std::move(split.first), formatted(split.second.get())};
}

// f"{TEMP_PREFIX}{name}."
pyx::Ref temp_prefix(const Target& t) {
  return pyx::Ref::steal(PyUnicode_FromFormat("%s%U.", kTempPrefix, t.name.get()));
}

// The installation lock file: ".velmora-lock.<target's name>", beside the
// target. How long another installation may hold it before a step gives up,
// and how often it is tried meanwhile.
constexpr const char* kLockPrefix = ".velmora-lock.";
constexpr int kLockWaitSeconds = 5;
constexpr double kLockPollSeconds = 0.05;

double seconds(const pyx::Ref& v) {
  double x = PyFloat_AsDouble(v.get());
  if (x == -1.0 && PyErr_Occurred()) throw pyx::Error{};
  return x;
}

}  // namespace

pyx::Ref read_lines(PyObject* path) {
  return pyx::Ref::steal(PySequence_List(read_with(path, "readlines").get()));
}

pyx::Ref read_text(PyObject* path) { return read_with(path, "read"); }

void rewrite(PyObject* module, PyObject* path, PyObject* pieces) {
  pyx::Ref os = ns(module, "os");
  const Target target = resolve(os.get(), path);
  // A target we may not write fails here with the PermissionError that
  // open(path, "w") gives, before anything is written (os.replace would not).
  {
    pyx::Ref wronly = pyx::getattr(os.get(), "O_WRONLY");
    pyx::Ref fd = pyx::call_method(os.get(), "open", path, wronly.get());
    pyx::call_method(os.get(), "close", fd.get());
  }
  pyx::Ref st = pyx::call_method(os.get(), "stat", target.path.get());
  // stat.S_IMODE(st.st_mode)
  pyx::Ref mode = pyx::integer(pyx::whole(pyx::getattr(st.get(), "st_mode")) & 07777);

  PyObject* folder = target.folder.get();
  pyx::Ref prefix = temp_prefix(target);
  const Locker fcntl{fcntl_module()};
  remove_stale(os.get(), fcntl, folder, prefix.get());

  Temporary created = create_temporary(os.get(), fcntl, folder, prefix.get());
  pyx::Ref fd = std::move(created.fd);
  pyx::Ref temp = std::move(created.path);
  const LockRelease release{os.get(), created.lock};
  // Whether the temporary name was found swapped (for a link, say) before the
  // replace: what is there now is not ours to remove.
  bool swapped = false;
  pyx::Ref made;
  try {
    pyx::Ref f;
    try {
      made = pyx::call_method(os.get(), "fstat", fd.get());
      pyx::Ref w = pyx::str("w");
      f = pyx::call(pyx::builtin("open").get(), fd.get(), w.get());
    } catch (const pyx::Error&) {
      keep_error([&] { pyx::call_method(os.get(), "close", fd.get()); });
      throw;
    }
    try {
      pyx::call_method(f.get(), "writelines", pieces);
      pyx::call_method(f.get(), "flush");
      pyx::Ref fileno = pyx::call_method(f.get(), "fileno");
      pyx::call_method(os.get(), "fsync", fileno.get());
#ifndef _WIN32
      // On the descriptor, never by name: the name may lead elsewhere by now.
      pyx::call_method(os.get(), "chmod", fileno.get(), mode.get());
#endif
    } catch (const pyx::Error&) {
      keep_error([&] { pyx::call_method(f.get(), "close"); });
      throw;
    }
    pyx::call_method(f.get(), "close");
#ifdef _WIN32
    // By name: os.chmod takes no descriptor there before Python 3.13.
    pyx::call_method(os.get(), "chmod", temp.get(), mode.get());
#endif
    if (!still_named(os.get(), temp.get(), made.get())) {
      swapped = true;
      PyErr_Format(PyExc_OSError,
                   "the temporary file %R was swapped for another while it was written; "
                   "%R was left as it was",
                   temp.get(), target.path.get());
      throw pyx::Error{};
    }
    pyx::call_method(os.get(), "replace", temp.get(), target.path.get());
  } catch (const pyx::Error&) {
    if (!swapped) {
      keep_error([&] {
        if (!made || still_named(os.get(), temp.get(), made.get())) {
          pyx::call_method(os.get(), "unlink", temp.get());
        }
      });
    }
    throw;
  }
}

void remove_stale_temporaries(PyObject* module, PyObject* path) {
  pyx::Ref os = ns(module, "os");
  const Target target = resolve(os.get(), path);
  remove_stale(os.get(), Locker{fcntl_module()}, target.folder.get(), temp_prefix(target).get());
}

TargetLock::TargetLock(PyObject* module, PyObject* path) : os_(ns(module, "os")) {
  PyObject* os = os_.get();
  const Target target = resolve(os, path);
  pyx::Ref os_path = pyx::getattr(os, "path");
  pyx::Ref name = pyx::Ref::steal(PyUnicode_FromFormat("%s%U", kLockPrefix, target.name.get()));
  lock_path_ = pyx::call_method(os_path.get(), "join", target.folder.get(), name.get());
  locker_.module = fcntl_module();
  if (locker_.module.get() == Py_None) {
    locker_.module = optional_module("msvcrt");
    locker_.msvcrt = locker_.module.get() != Py_None;
  }
  if (locker_.module.get() == Py_None) return;

  // Read-only is enough to lock it, so that runs of other users share it.
  // Not through a link, not waiting on a FIFO, and never written to.
  pyx::Ref flags = pyx::integer(with_flags(
      os, pyx::whole(pyx::getattr(os, "O_RDONLY")) | pyx::whole(pyx::getattr(os, "O_CREAT")),
      {"O_NOFOLLOW", "O_NONBLOCK", "O_NOINHERIT", "O_BINARY"}));
  pyx::Ref mode = pyx::integer(0666);  // less the umask
  pyx::Ref time = pyx::Ref::steal(PyImport_ImportModule("time"));
  pyx::Ref poll = pyx::real(kLockPollSeconds);
  const double deadline = seconds(pyx::call_method(time.get(), "monotonic")) + kLockWaitSeconds;
  auto wait_or_give_up = [&] {
    if (seconds(pyx::call_method(time.get(), "monotonic")) >= deadline) {
      PyErr_Format(PyExc_TimeoutError, "another installation kept %R locked for %d s", target.path.get(),
                   kLockWaitSeconds);
      throw pyx::Error{};
    }
    pyx::call_method(time.get(), "sleep", poll.get());
  };
  for (;;) {
    PyObject* opened = PyObject_CallMethod(os, "open", "OOO", lock_path_.get(), flags.get(), mode.get());
    if (!opened) {
      // A folder that takes no new file: no rewrite can be made there either
      // (its temporary file could not be created), so there is nothing to
      // guard. The check still runs, and a step reports its own failure.
      if (!PyErr_ExceptionMatches(PyExc_OSError)) throw pyx::Error{};
      bool absent = false;
      pyx::keeping_pending_error(pyx::CleanupError::replace, [&] {
        absent = !pyx::truthy(pyx::call_method(os_path.get(), "lexists", lock_path_.get()).get());
      });
      if (!absent) throw pyx::Error{};
      PyErr_Clear();
      return;
    }
    pyx::Ref fd = pyx::Ref::steal(opened);
    try {
      pyx::Ref st = pyx::call_method(os, "fstat", fd.get());
      if (!is_regular(st.get())) {
        PyErr_Format(PyExc_OSError, "not a regular file: %R", lock_path_.get());
        throw pyx::Error{};
      }
      for (;;) {
        bool held = false;
        try {
          held = try_lock(locker_, fd.get());
        } catch (const pyx::Error&) {
          // A file system without locks: go on unguarded, as rewrites do.
          if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
          PyErr_Clear();
          pyx::Ref unused = std::move(fd);
          pyx::call_method(os, "close", unused.get());
          return;
        }
        if (held) break;
        wait_or_give_up();
      }
      // The run that held it before may have removed it since we opened it:
      // only the file the name leads to now counts.
      if (still_named(os, lock_path_.get(), st.get())) {
        fd_ = std::move(fd);
        return;
      }
      fd_ = std::move(fd);
      release();
      wait_or_give_up();
    } catch (const pyx::Error&) {
      if (fd) keep_error([&] { pyx::call_method(os, "close", fd.get()); });
      throw;
    }
  }
}

void TargetLock::release() {
  PyObject* os = os_.get();
  if (locker_.msvcrt) {
    keep_error([&] {
      pyx::Ref unlock = pyx::getattr(locker_.module.get(), "LK_UNLCK");
      pyx::Ref one = pyx::integer(1);
      pyx::call_method(locker_.module.get(), "locking", fd_.get(), unlock.get(), one.get());
    });
  }
  pyx::Ref fd = std::move(fd_);
  keep_error([&] { pyx::call_method(os, "close", fd.get()); });
}

TargetLock::~TargetLock() {
  if (!fd_) return;
  PyObject* os = os_.get();
  if (!locker_.msvcrt) {
    // Removed while still held: a run that gets this file's lock after us
    // finds the name gone and opens a new one, so there is one lock at a time.
    keep_error([&] {
      pyx::Ref st = pyx::call_method(os, "fstat", fd_.get());
      if (still_named(os, lock_path_.get(), st.get())) {
        ignoring_os_error([&] { pyx::call_method(os, "unlink", lock_path_.get()); });
      }
    });
    release();
    return;
  }
  release();
  // Windows refuses to remove a file that is open, and a run that holds the
  // lock or waits for it has it open: then it stays, for that run.
  keep_error([&] { ignoring_os_error([&] { pyx::call_method(os, "unlink", lock_path_.get()); }); });
}

}  // namespace installer
