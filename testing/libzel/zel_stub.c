/*
 * Stand-in for the container library libzel.so.0, for tests and the
 * simulated host. It exports init_zel, destroy_zel, zel_setup and the
 * per-domain map iterator zed_map_iter_open / _next / _close.
 *
 * Behaviour is chosen through environment variables, read at every call
 * (so a test may change them between calls):
 *
 *   ZEL_STUB_SETUP_LOG   file; every zel_setup call appends one line
 *                        "<id> <s0> <s1> ... <s8>\n", the nine 32-bit slots
 *                        in the order received, as unsigned decimals.
 *   ZEL_STUB_CALL_LOG    file; every call appends one line: "init_zel",
 *                        "destroy_zel", "zel_setup <id>",
 *                        "zed_map_iter_open <id>", "zed_map_iter_close <id>",
 *                        and "overlap" when two zel_setup calls run at once.
 *   ZEL_STUB_CODES       "<id>=<code>[,<id>=<code>...]": zel_setup returns the
 *                        signed code for that container id (0 for others).
 *   ZEL_STUB_INIT_NULL   set and not "0": init_zel returns NULL (no module).
 *   ZEL_STUB_DOMAIN_MAP  file holding the per-domain maps (format below).
 *   ZEL_STUB_SETUP_DELAY_US  microseconds every zel_setup call sleeps.
 *
 * When none of ZEL_STUB_SETUP_LOG, ZEL_STUB_CODES, ZEL_STUB_INIT_NULL and
 * ZEL_STUB_DOMAIN_MAP is set and TESSORIM_ROOT is, the state lives in
 * $TESSORIM_ROOT/var/lib/zelsim/ (the directory is not created here):
 *
 *   zel_setup.log  as ZEL_STUB_SETUP_LOG (appended, one line per call)
 *   setup_codes    as ZEL_STUB_CODES; entries separated by commas or newlines
 *   no_module      when this file exists, init_zel returns NULL
 *   domain_map     as ZEL_STUB_DOMAIN_MAP
 *
 * Domain map file: one line per entry, served in file order:
 *   "<container id> <per-domain id> <name>"
 * The name is the rest of the line; "\xHH" stands for the byte HH and "\\"
 * for a backslash, so names that are not valid UTF-8 can be written. The
 * name "\0" makes the iterator hand out a NULL name. A line holding only
 * "<container id>" gives that container a map even when it has no entries
 * (zed_map_iter_open returns an iterator; the first _next ends it).
 * Containers not named in the file have no map (zed_map_iter_open returns
 * NULL). Empty lines and lines starting with "#" are ignored.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define EXPORT __attribute__((visibility("default")))

typedef void* (*zel_malloc_fn)(size_t);
typedef void (*zel_free_fn)(void*);

struct zel_handle {
  zel_malloc_fn alloc;
  zel_free_fn release;
  uint32_t magic;
};

#define ZEL_MAGIC 0x5a454c31u

static int in_flight __attribute__((unused)) = 0;

static int any_stub_env(void) {
  return getenv("ZEL_STUB_SETUP_LOG") || getenv("ZEL_STUB_CODES") || getenv("ZEL_STUB_INIT_NULL") ||
         getenv("ZEL_STUB_DOMAIN_MAP");
}

/* The path of a state file under $TESSORIM_ROOT/var/lib/zelsim, or NULL. */
static const char* sim_path(const char* leaf, char* buf, size_t size) {
  const char* root = getenv("TESSORIM_ROOT");
  if (any_stub_env() || root == NULL || root[0] == '\0') return NULL;
  snprintf(buf, size, "%s/var/lib/zelsim/%s", root, leaf);
  return buf;
}

static void append_line(const char* path, const char* line) {
  FILE* f;
  if (path == NULL || path[0] == '\0') return;
  f = fopen(path, "a");
  if (f == NULL) return;
  fputs(line, f);
  fputc('\n', f);
  fclose(f);
}

static void call_log(const char* line) { append_line(getenv("ZEL_STUB_CALL_LOG"), line); }

/* Reads a whole small file; NULL when it cannot be read. */
static char* slurp(const char* path) {
  FILE* f;
  char* data;
  long size;
  if (path == NULL) return NULL;
  f = fopen(path, "rb");
  if (f == NULL) return NULL;
  if (fseek(f, 0, SEEK_END) != 0 || (size = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return NULL;
  }
  data = malloc((size_t)size + 1);
  if (data == NULL) {
    fclose(f);
    return NULL;
  }
  if (fread(data, 1, (size_t)size, f) != (size_t)size) {
    free(data);
    fclose(f);
    return NULL;
  }
  data[size] = '\0';
  fclose(f);
  return data;
}

/* The scripted code for `id` from a list "<id>=<code>" separated by commas
   or newlines; 0 when the id is not listed. */
__attribute__((unused)) static int32_t scripted_code(const char* list, uint32_t id) {
  const char* p = list;
  while (p != NULL && *p != '\0') {
    char* end;
    unsigned long got = strtoul(p, &end, 10);
    if (end != p && *end == '=') {
      long code = strtol(end + 1, &end, 10);
      if (got == id) return (int32_t)code;
    }
    while (*end != '\0' && *end != ',' && *end != '\n') end++;
    p = *end == '\0' ? end : end + 1;
  }
  return 0;
}

EXPORT void* init_zel(zel_malloc_fn alloc, zel_free_fn release) {
  char buf[4096];
  const char* no_module = sim_path("no_module", buf, sizeof buf);
  const char* init_null = getenv("ZEL_STUB_INIT_NULL");
  struct zel_handle* h;
  call_log("init_zel");
  if (init_null != NULL && strcmp(init_null, "0") != 0) return NULL;
  if (no_module != NULL) {
    FILE* f = fopen(no_module, "r");
    if (f != NULL) {
      fclose(f);
      return NULL;
    }
  }
  if (alloc == NULL || release == NULL) return NULL;
  h = alloc(sizeof *h);
  if (h == NULL) return NULL;
  h->alloc = alloc;
  h->release = release;
  h->magic = ZEL_MAGIC;
  return h;
}

EXPORT void destroy_zel(void* handle) {
  struct zel_handle* h = handle;
  call_log("destroy_zel");
  if (h == NULL || h->magic != ZEL_MAGIC) return;
  h->magic = 0;
  h->release(h);
}

#ifndef ZEL_STUB_OMIT_SETUP
EXPORT int32_t zel_setup(void* handle, uint32_t id, uint32_t* slots) {
  struct zel_handle* h = handle;
  char buf[4096];
  char line[256];
  const char* delay = getenv("ZEL_STUB_SETUP_DELAY_US");
  const char* log_path = getenv("ZEL_STUB_SETUP_LOG");
  const char* codes = getenv("ZEL_STUB_CODES");
  char* codes_file = NULL;
  int32_t rc;

  if (__atomic_add_fetch(&in_flight, 1, __ATOMIC_SEQ_CST) > 1) call_log("overlap");
  snprintf(line, sizeof line, "zel_setup %u", id);
  call_log(line);
  if (delay != NULL) {
    long us = atol(delay);
    struct timespec ts;
    ts.tv_sec = us / 1000000;
    ts.tv_nsec = (us % 1000000) * 1000;
    nanosleep(&ts, NULL);
  }
  if (h == NULL || h->magic != ZEL_MAGIC || slots == NULL) {
    __atomic_sub_fetch(&in_flight, 1, __ATOMIC_SEQ_CST);
    return -14; /* EFAULT: not a handle of ours */
  }
  if (log_path == NULL) log_path = sim_path("zel_setup.log", buf, sizeof buf);
  snprintf(line, sizeof line, "%u %u %u %u %u %u %u %u %u %u", id, slots[0], slots[1], slots[2], slots[3], slots[4],
           slots[5], slots[6], slots[7], slots[8]);
  append_line(log_path, line);
  if (codes == NULL) codes = codes_file = slurp(sim_path("setup_codes", buf, sizeof buf));
  rc = scripted_code(codes, id);
  free(codes_file);
  __atomic_sub_fetch(&in_flight, 1, __ATOMIC_SEQ_CST);
  return rc;
}
#endif

/* One container's map, walked by an iterator. */
struct zed_entry {
  uint32_t id;
  char* name; /* NULL for a nameless entry */
};

struct zed_iter {
  uint32_t container;
  size_t count;
  size_t next;
  struct zed_entry* entries;
};

/* Decodes the escapes of a name in place; returns 0 for the NULL name. */
static int decode_name(char* s) {
  char* out = s;
  const char* in = s;
  if (strcmp(s, "\\0") == 0) return 0;
  while (*in != '\0') {
    if (in[0] == '\\' && in[1] == '\\') {
      *out++ = '\\';
      in += 2;
    } else if (in[0] == '\\' && in[1] == 'x' && in[2] != '\0' && in[3] != '\0') {
      char hex[3] = {in[2], in[3], '\0'};
      *out++ = (char)strtoul(hex, NULL, 16);
      in += 4;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
  return 1;
}

static void free_iter(struct zed_iter* it) {
  size_t i;
  for (i = 0; i < it->count; i++) free(it->entries[i].name);
  free(it->entries);
  free(it);
}

EXPORT void* zed_map_iter_open(uint32_t container) {
  char buf[4096];
  char line[128];
  const char* path = getenv("ZEL_STUB_DOMAIN_MAP");
  char* data;
  char* cursor;
  int found = 0;
  struct zed_iter* it;

  snprintf(line, sizeof line, "zed_map_iter_open %u", container);
  call_log(line);
  if (path == NULL) path = sim_path("domain_map", buf, sizeof buf);
  data = slurp(path);
  if (data == NULL) return NULL;
  it = calloc(1, sizeof *it);
  if (it == NULL) {
    free(data);
    return NULL;
  }
  it->container = container;
  for (cursor = data; cursor != NULL && *cursor != '\0';) {
    char* eol = strchr(cursor, '\n');
    char* end;
    unsigned long cid;
    if (eol != NULL) *eol = '\0';
    if (*cursor != '#' && *cursor != '\0') {
      cid = strtoul(cursor, &end, 10);
      if (end != cursor && cid == container) {
        found = 1;
        while (*end == ' ') end++;
        if (*end != '\0') {
          char* name_start;
          unsigned long did = strtoul(end, &name_start, 10);
          struct zed_entry* grown;
          if (*name_start == ' ') name_start++;
          grown = realloc(it->entries, (it->count + 1) * sizeof *grown);
          if (grown != NULL) {
            char* name = strdup(name_start);
            it->entries = grown;
            if (name != NULL && !decode_name(name)) {
              free(name);
              name = NULL;
            }
            it->entries[it->count].id = (uint32_t)did;
            it->entries[it->count].name = name;
            it->count++;
          }
        }
      }
    }
    cursor = eol != NULL ? eol + 1 : NULL;
  }
  free(data);
  if (!found) {
    free_iter(it);
    return NULL;
  }
  return it;
}

EXPORT int32_t zed_map_iter_next(void* iter, const char** name, uint32_t* id) {
  struct zed_iter* it = iter;
  if (it == NULL || name == NULL || id == NULL || it->next >= it->count) return 1;
  *name = it->entries[it->next].name;
  *id = it->entries[it->next].id;
  it->next++;
  return 0;
}

#ifndef ZEL_STUB_OMIT_SETUP
EXPORT void zed_map_iter_close(void* iter) {
  struct zed_iter* it = iter;
  char line[128];
  if (it == NULL) return;
  snprintf(line, sizeof line, "zed_map_iter_close %u", it->container);
  call_log(line);
  free_iter(it);
}
#endif
