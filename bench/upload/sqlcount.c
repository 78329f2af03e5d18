// Counts what a process asks of SQLite and of the disk's durability, for the instant-upload
// bench: loaded with LD_PRELOAD, it appends one line per statement stepped to its end ("step"
// and the statement's first words) and per sync ("sync"), to the file named by SQLCOUNT_OUT.
// With SQLCOUNT_FULL set it writes each statement whole instead, with its bound values and a
// closing ";", and no syncs: a script that sqlite3 runs again on a copy of the database.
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

static int full(void) {
  static int on = -1;
  if (on < 0) on = getenv("SQLCOUNT_FULL") != NULL;
  return on;
}

static void whole(sqlite3_stmt* s) {
  static char* (*expanded)(sqlite3_stmt*);
  static void (*release)(void*);
  if (!expanded) {
    expanded = (char* (*)(sqlite3_stmt*))dlsym(RTLD_NEXT, "sqlite3_expanded_sql");
    release = (void (*)(void*))dlsym(RTLD_NEXT, "sqlite3_free");
  }
  char* text = expanded(s);
  if (!text) return;
  pthread_mutex_lock(&mu);
  if (!out) {
    const char* path = getenv("SQLCOUNT_OUT");
    out = fopen(path && *path ? path : "/dev/null", "a");
  }
  if (out) {
    fprintf(out, "%s;\n", text);
    fflush(out);
  }
  pthread_mutex_unlock(&mu);
  release(text);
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
  if (!(s == last && rc_row)) {
    if (full())
      whole(s);
    else
      note("step", sql(s));
  }
  int rc = real(s);
  last = s;
  rc_row = rc == 100;  // SQLITE_ROW
  return rc;
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  if (!full()) note("sync", "fsync");
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  if (!full()) note("sync", "fdatasync");
  return real(fd);
}
