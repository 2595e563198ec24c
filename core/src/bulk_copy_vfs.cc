/*
 * Registers a wrapper VFS around SQLite's default one that, for main database files only, puts a
 * BulkFile header with one buffer in front of the default VFS's file object and routes every I/O
 * method through it. The buffer is in one of two modes at a time, gathered writes (dirty) or
 * read-ahead (clean), both described by off and len. Writes are appended while they are
 * consecutive and fit. Any call that must see the real file first writes the buffer out through
 * flush, and lock or size changes also drop read-ahead through settle. Other files, and main files
 * whose default methods are below version 2, are opened straight through the default VFS and never
 * reach these methods.
 */
#include "bulk_copy_vfs.h"

#include <algorithm>
#include <cstring>

namespace quorvel::sql {
namespace {

// The default VFS on Unix reads and writes at most 128 KiB - 1 bytes per
// call (it masks larger requests), so the buffer stays below that.
constexpr int kBufferBytes = 1 << 16;
// The name SQLite looks up from the "vfs=" parameter that bulk_copy_uri adds to the URI.
constexpr const char* kVfsName = "quorvel-bulk";

// A main database file: the default VFS's file follows this struct in the
// same allocation.
struct BulkFile {
  // Must stay the first member: SQLite hands back a pointer to this field, and bulk() casts it to
  // the whole struct.
  sqlite3_file base;
  // Points just past this struct, into the same allocation SQLite sized from szOsFile in
  // registered_vfs; the default VFS opens its file there.
  sqlite3_file* real;
  // kBufferBytes taken from sqlite3_malloc in x_open and freed in x_close.
  char* buf;
  sqlite3_int64 off;  // file offset of buf[0]
  int len;            // bytes held
  bool dirty;         // gathered writes (else read-ahead)
  int error;          // the first failed write-out, returned from then on
};

BulkFile* bulk(sqlite3_file* f) { return reinterpret_cast<BulkFile*>(f); }
// Methods of the wrapped default-VFS file, to which every call is passed on.
const sqlite3_io_methods* io(const BulkFile* f) { return f->real->pMethods; }
// registered_vfs stores the default VFS in pAppData.
sqlite3_vfs* real_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// Writes out gathered writes; keeps read-ahead.
int flush(BulkFile* f) {
  // Once a write-out has failed, nothing more is written and every caller gets that first code
  // back.
  if (f->error != SQLITE_OK) return f->error;
  if (!f->dirty) return SQLITE_OK;
  if (f->len > 0) {
    int rc = io(f)->xWrite(f->real, f->buf, f->len, f->off);
    // The gathered bytes stay in buf and dirty stays set; the code sticks in error.
    if (rc != SQLITE_OK) return f->error = rc;
  }
  f->dirty = false;
  f->len = 0;
  return SQLITE_OK;
}

// Writes out and forgets the buffer: at lock changes and size changes.
int settle(BulkFile* f) {
  // flush leaves a clean read-ahead buffer alone, so clearing len here is what drops it; it is
  // cleared even when the write-out failed.
  int rc = flush(f);
  f->len = 0;
  return rc;
}

int x_close(sqlite3_file* file) {
  BulkFile* f = bulk(file);
  // The write-out is tried first so its error wins over the close result, but the real file is
  // closed and the buffer freed either way.
  int rc = flush(f);
  int closed = io(f)->xClose(f->real);
  sqlite3_free(f->buf);
  f->buf = nullptr;
  return rc != SQLITE_OK ? rc : closed;
}

int x_read(sqlite3_file* file, void* out, int amt, sqlite3_int64 ofst) {
  BulkFile* f = bulk(file);
  // Gathered writes go out first, so any buffer left after this is read-ahead and a hit below
  // never returns bytes that have not reached the file.
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  // A hit must lie wholly inside the buffer: with off 0 and len 65536 a 4096-byte read at 61440
  // hits, one at 65536 misses.
  if (f->len > 0 && ofst >= f->off && ofst + amt <= f->off + f->len) {
    std::memcpy(out, f->buf + (ofst - f->off), static_cast<size_t>(amt));
    return SQLITE_OK;
  }
  // A miss drops the old read-ahead first, so a failed refill below never leaves bytes marked as
  // held.
  f->len = 0;
  // Reads as large as the buffer bypass it.
  if (amt >= kBufferBytes) return io(f)->xRead(f->real, out, amt, ofst);
  sqlite3_int64 size = 0;
  if (int rc = io(f)->xFileSize(f->real, &size); rc != SQLITE_OK) return rc;
  // At most a buffer's worth from ofst to the end of the file; a 100000-byte file read at 81920
  // gives avail 18080.
  const sqlite3_int64 avail = std::min<sqlite3_int64>(kBufferBytes, size - ofst);
  // Reads across the end keep the default VFS's short-read answer.
  if (avail < amt) return io(f)->xRead(f->real, out, amt, ofst);
  int rc = io(f)->xRead(f->real, f->buf, static_cast<int>(avail), ofst);
  // When the read-ahead fails, the request is retried exactly as asked, so the caller gets the
  // default VFS's own result.
  if (rc != SQLITE_OK) return io(f)->xRead(f->real, out, amt, ofst);
  f->off = ofst;
  f->len = static_cast<int>(avail);
  // The buffer starts at ofst, so the caller's bytes are its first amt.
  std::memcpy(out, f->buf, static_cast<size_t>(amt));
  return SQLITE_OK;
}

int x_write(sqlite3_file* file, const void* data, int amt, sqlite3_int64 ofst) {
  BulkFile* f = bulk(file);
  // A stuck write error refuses every later write without touching the buffer.
  if (f->error != SQLITE_OK) return f->error;
  // A clean buffer holds read-ahead; dropping it here keeps those bytes from being taken for
  // gathered writes or from serving a range this write changes.
  if (!f->dirty) f->len = 0;
  // Appends only when the write starts exactly where the gathered bytes end and the total still
  // fits: with off 0 and len 61440 a 4096-byte page at 61440 is taken, the next one at 65536 is
  // not.
  if (f->dirty && ofst == f->off + f->len && f->len + amt <= kBufferBytes) {
    std::memcpy(f->buf + f->len, data, static_cast<size_t>(amt));
    f->len += amt;
    return SQLITE_OK;
  }
  // Anything else first writes out what is gathered, keeping the writes in file order.
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  // Writes as large as the buffer go straight through and leave it empty.
  if (amt >= kBufferBytes) return io(f)->xWrite(f->real, data, amt, ofst);
  std::memcpy(f->buf, data, static_cast<size_t>(amt));
  f->off = ofst;
  f->len = amt;
  f->dirty = true;
  return SQLITE_OK;
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  BulkFile* f = bulk(file);
  // Gathered writes reach the file before the size changes, and read-ahead that could lie past the
  // new end is dropped.
  if (int rc = settle(f); rc != SQLITE_OK) return rc;
  return io(f)->xTruncate(f->real, size);
}

int x_sync(sqlite3_file* file, int flags) {
  BulkFile* f = bulk(file);
  // Gathered bytes must reach the file before it is synced, or the sync would not cover them.
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return io(f)->xSync(f->real, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  BulkFile* f = bulk(file);
  // Flushed first so the size counts gathered writes that extend the file.
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return io(f)->xFileSize(f->real, size);
}

int x_lock(sqlite3_file* file, int level) {
  BulkFile* f = bulk(file);
  // Read-ahead taken under the old lock is dropped, so reads after the lock change come from the
  // file.
  if (int rc = settle(f); rc != SQLITE_OK) return rc;
  return io(f)->xLock(f->real, level);
}

int x_unlock(sqlite3_file* file, int level) {
  BulkFile* f = bulk(file);
  // The unlock is passed on even when the write-out failed, and the write-out error is the one
  // returned.
  int rc = settle(f);
  int unlocked = io(f)->xUnlock(f->real, level);
  return rc != SQLITE_OK ? rc : unlocked;
}

int x_check_reserved_lock(sqlite3_file* file, int* out) {
  BulkFile* f = bulk(file);
  return io(f)->xCheckReservedLock(f->real, out);
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
  BulkFile* f = bulk(file);
  // Flushed first so a file control acting on the real file sees every write; read-ahead is kept.
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return io(f)->xFileControl(f->real, op, arg);
}

int x_sector_size(sqlite3_file* file) { return io(bulk(file))->xSectorSize(bulk(file)->real); }

int x_device_characteristics(sqlite3_file* file) {
  return io(bulk(file))->xDeviceCharacteristics(bulk(file)->real);
}

int x_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return io(bulk(file))->xShmMap(bulk(file)->real, page, size, extend, out);
}

int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  BulkFile* f = bulk(file);
  // A shared-memory lock change is handled like a file lock change: written out and read-ahead
  // dropped.
  if (int rc = settle(f); rc != SQLITE_OK) return rc;
  return io(f)->xShmLock(f->real, offset, n, flags);
}

void x_shm_barrier(sqlite3_file* file) { io(bulk(file))->xShmBarrier(bulk(file)->real); }

int x_shm_unmap(sqlite3_file* file, int delete_flag) {
  return io(bulk(file))->xShmUnmap(bulk(file)->real, delete_flag);
}

// Version 2: no memory-mapped reads through this VFS.
const sqlite3_io_methods kMethods = {
    2,          x_close,     x_read,        x_write,          x_truncate,
    x_sync,     x_file_size, x_lock,        x_unlock,         x_check_reserved_lock,
    x_file_control, x_sector_size, x_device_characteristics, x_shm_map, x_shm_lock,
    x_shm_barrier,  x_shm_unmap,   nullptr,       nullptr,
};

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* real = real_vfs(vfs);
  // Only main database files are wrapped; the default VFS opens every other file directly into the
  // space SQLite gave, which is at least its own szOsFile.
  if ((flags & SQLITE_OPEN_MAIN_DB) == 0) return real->xOpen(real, name, file, flags, out_flags);
  BulkFile* f = bulk(file);
  *f = BulkFile{};
  // The default VFS's file object sits right after the header, in the same allocation.
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  // Cleared so close_real can tell whether the default xOpen set methods; by SQLite's rule a file
  // with pMethods set must be closed even after a failed open.
  f->real->pMethods = nullptr;
  int rc = real->xOpen(real, name, f->real, flags, out_flags);
  auto close_real = [&] {
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
  };
  if (rc != SQLITE_OK) {
    close_real();
    return rc;
  }
  if (f->real->pMethods->iVersion < 2) {  // no shared memory to pass on: plain file
    close_real();
    // Reopened straight into `file`, whose pMethods are then the default ones, so bulk_copy_flush
    // leaves it alone.
    return real->xOpen(real, name, file, flags, out_flags);
  }
  f->buf = static_cast<char*>(sqlite3_malloc(kBufferBytes));
  if (!f->buf) {
    close_real();
    return SQLITE_NOMEM;
  }
  // Set last: until here base.pMethods is null from the zeroing above, so SQLite calls none of
  // these methods on a file that failed to open.
  f->base.pMethods = &kMethods;
  return SQLITE_OK;
}

// The VFS-level calls from here on are passed on unchanged to the default VFS.
int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return real_vfs(vfs)->xDelete(real_vfs(vfs), name, sync_dir);
}
int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return real_vfs(vfs)->xAccess(real_vfs(vfs), name, flags, out);
}
int x_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return real_vfs(vfs)->xFullPathname(real_vfs(vfs), name, n, out);
}
void* x_dl_open(sqlite3_vfs* vfs, const char* name) { return real_vfs(vfs)->xDlOpen(real_vfs(vfs), name); }
void x_dl_error(sqlite3_vfs* vfs, int n, char* out) { real_vfs(vfs)->xDlError(real_vfs(vfs), n, out); }
void (*x_dl_sym(sqlite3_vfs* vfs, void* lib, const char* symbol))(void) {
  return real_vfs(vfs)->xDlSym(real_vfs(vfs), lib, symbol);
}
void x_dl_close(sqlite3_vfs* vfs, void* lib) { real_vfs(vfs)->xDlClose(real_vfs(vfs), lib); }
int x_randomness(sqlite3_vfs* vfs, int n, char* out) {
  return real_vfs(vfs)->xRandomness(real_vfs(vfs), n, out);
}
int x_sleep(sqlite3_vfs* vfs, int us) { return real_vfs(vfs)->xSleep(real_vfs(vfs), us); }
int x_current_time(sqlite3_vfs* vfs, double* out) {
  return real_vfs(vfs)->xCurrentTime(real_vfs(vfs), out);
}
int x_get_last_error(sqlite3_vfs* vfs, int n, char* out) {
  return real_vfs(vfs)->xGetLastError(real_vfs(vfs), n, out);
}
int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return real_vfs(vfs)->xCurrentTimeInt64(real_vfs(vfs), out);
}

// Built and registered once, on the first call; C++ runs a function-local static's initializer
// once even with concurrent callers.
sqlite3_vfs* registered_vfs() {
  static sqlite3_vfs* vfs = [] {
    static sqlite3_vfs v{};
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    v.iVersion = 2;
    // Room for the header followed by the default VFS's own file object, as x_open lays them out.
    v.szOsFile = static_cast<int>(sizeof(BulkFile)) + real->szOsFile;
    v.mxPathname = real->mxPathname;
    v.zName = kVfsName;
    v.pAppData = real;
    v.xOpen = x_open;
    v.xDelete = x_delete;
    v.xAccess = x_access;
    v.xFullPathname = x_full_pathname;
    v.xDlOpen = x_dl_open;
    v.xDlError = x_dl_error;
    v.xDlSym = x_dl_sym;
    v.xDlClose = x_dl_close;
    v.xRandomness = x_randomness;
    v.xSleep = x_sleep;
    v.xCurrentTime = x_current_time;
    v.xGetLastError = x_get_last_error;
    // Left null when the default VFS lacks it; SQLite then uses xCurrentTime instead.
    v.xCurrentTimeInt64 = real->iVersion >= 2 ? x_current_time_int64 : nullptr;
    // Not made the default: only connections that name it, as bulk_copy_uri does, use it.
    sqlite3_vfs_register(&v, /*makeDflt=*/0);
    return &v;
  }();
  return vfs;
}

}  // namespace

const char* bulk_copy_vfs() { return registered_vfs()->zName; }

// Only '%', '?' and '#' are percent-encoded, since they would otherwise start an escape, the query
// or a fragment; "/d/a?b.db" gives "file:/d/a%3Fb.db?vfs=quorvel-bulk".
std::string bulk_copy_uri(std::string_view path) {
  std::string uri = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      uri += c;
    }
  }
  return uri + "?vfs=" + bulk_copy_vfs();
}

int bulk_copy_flush(sqlite3* db) {
  sqlite3_file* file = nullptr;
  // Asks SQLite for the main database's file object.
  int rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file);
  if (rc != SQLITE_OK) return rc;
  // A file without these methods (opened through another VFS, or opened plain by x_open) has
  // nothing gathered.
  if (!file || file->pMethods != &kMethods) return SQLITE_OK;
  return flush(bulk(file));
}

}  // namespace quorvel::sql
