// Counts what a process asks of SQLite and of the disk's durability, for the instant-upload
// bench: loaded with LD_PRELOAD, it appends one line per statement stepped to its end ("step"
// and the statement's first words) and per sync ("sync"), to the file named by SQLCOUNT_OUT.
//   cc -shared -fPIC -O2 -o sqlcount.so sqlcount.c -ldl
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef struct sqlite3_stmt sqlite3_stmt;
static FILE* out;
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;

static void note(const char* kind, const char* text) {
  pthread_mutex_lock(&mu);
  if (!out) {
    const char* path = getenv("SQLCOUNT_OUT");
    out = fopen(path && *path ? path : "/dev/null", "a");
  }
  if (out) {
    char head[160] = "";
    if (text) {
      while (*text == ' ' || *text == '\n' || *text == '(') ++text;
      snprintf(head, sizeof head, "%.150s", text);
      for (char* c = head; *c; ++c)
        if (*c == '\n') *c = ' ';
    }
    fprintf(out, "%s %s\n", kind, head);
    fflush(out);
  }
  pthread_mutex_unlock(&mu);
}

int sqlite3_step(sqlite3_stmt* s) {
  static int (*real)(sqlite3_stmt*);
  static const char* (*sql)(sqlite3_stmt*);
  if (!real) {
    real = (int (*)(sqlite3_stmt*))dlsym(RTLD_NEXT, "sqlite3_step");
    sql = (const char* (*)(sqlite3_stmt*))dlsym(RTLD_NEXT, "sqlite3_sql");
  }
  // A statement stepped row by row counts once, at its first step.
  static __thread sqlite3_stmt* last;
  static __thread int rc_row;
  if (!(s == last && rc_row)) note("step", sql(s));
  int rc = real(s);
  last = s;
  rc_row = rc == 100;  // SQLITE_ROW
  return rc;
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  note("sync", "fsync");
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  note("sync", "fdatasync");
  return real(fd);
}
