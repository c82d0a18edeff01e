// libcurl, loaded on the first call of one of its functions rather than at
// program start: it brings some 25 shared libraries (TLS, Kerberos, LDAP,
// IDN...) whose loading and relocation cost more than the start-up of a
// command that never makes a request. The program calls libcurl only
// through the functions defined here, which forward to the loaded library.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace {

#ifndef TORVY_CURL_LIBRARY
// The build can define another name or path. It must be a string literal, because the message in
// Load joins it to its neighbours at compile time.
#define TORVY_CURL_LIBRARY "libcurl.so.4"
#endif

// The loaded library's entry points; all null when it could not be loaded.
struct CurlLibrary {
  CURLcode (*global_init)(long);
  void (*global_cleanup)();
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  void (*free)(void*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  const char* (*url_strerror)(CURLUcode);
  // Filled whenever the pointers are null, and returned by the strerror functions in that case.
  std::string error;
};

template <typename Function>
void Find(void* handle, const char* name, Function& function, bool& complete) {
  // dlsym returns an untyped address, and the type to cast to is deduced from the field being
  // filled. A missing name clears complete and nothing sets it again, so one check after all the
  // lookups is enough.
  function = reinterpret_cast<Function>(::dlsym(handle, name));
  if (function == nullptr) complete = false;
}

CurlLibrary Load() {
  // The braces set every pointer to null, which the wrappers below test for.
  CurlLibrary lib{};
  // RTLD_NOW resolves the library's undefined functions here, so a broken installation fails at
  // load and not in the middle of a transfer. RTLD_LOCAL keeps its curl_ names out of the global
  // scope, where the functions defined below have the same ones.
  void* handle = ::dlopen(TORVY_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    lib.error = std::string("libcurl could not be loaded: ") +
                (reason ? reason : TORVY_CURL_LIBRARY);
    return lib;
  }
  bool complete = true;
  Find(handle, "curl_global_init", lib.global_init, complete);
  Find(handle, "curl_global_cleanup", lib.global_cleanup, complete);
  Find(handle, "curl_easy_init", lib.easy_init, complete);
  Find(handle, "curl_easy_cleanup", lib.easy_cleanup, complete);
  Find(handle, "curl_easy_reset", lib.easy_reset, complete);
  Find(handle, "curl_easy_perform", lib.easy_perform, complete);
  Find(handle, "curl_easy_setopt", lib.easy_setopt, complete);
  Find(handle, "curl_easy_getinfo", lib.easy_getinfo, complete);
  Find(handle, "curl_easy_strerror", lib.easy_strerror, complete);
  Find(handle, "curl_slist_append", lib.slist_append, complete);
  Find(handle, "curl_slist_free_all", lib.slist_free_all, complete);
  Find(handle, "curl_free", lib.free, complete);
  Find(handle, "curl_url", lib.url, complete);
  Find(handle, "curl_url_cleanup", lib.url_cleanup, complete);
  Find(handle, "curl_url_set", lib.url_set, complete);
  Find(handle, "curl_url_get", lib.url_get, complete);
  Find(handle, "curl_url_strerror", lib.url_strerror, complete);
  if (!complete) {
    // Drops the pointers that were found, so the table is either complete or all null and a caller
    // never meets a half-working library.
    lib = CurlLibrary{};
    lib.error = "libcurl could not be loaded: " TORVY_CURL_LIBRARY
                " lacks a function the program needs";
  }
  // Never unloaded: handles and global state live until exit.
  return lib;
}

const CurlLibrary& Curl() {
  // Loaded once, also when several threads arrive together. A failed load is kept too and not
  // tried again.
  static const CurlLibrary lib = Load();
  return lib;
}

// The argument of a setopt call by its option's type range, read as the
// type libcurl reads it.
CURLcode ForwardSetopt(CURL* handle, CURLoption option, va_list args) {
  const auto setopt = Curl().easy_setopt;
  if (setopt == nullptr) return CURLE_FAILED_INIT;
  // The ranges are tested in ascending order, each by its upper end alone, so the order matters.
  // CURLOPT_TIMEOUT_MS, 155, is read as a long, CURLOPT_URL, 10002, as a pointer and
  // CURLOPT_WRITEFUNCTION, 20011, as a function pointer.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    return setopt(handle, option, va_arg(args, long));
  }
  if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    return setopt(handle, option, va_arg(args, void*));
  }
  if (option < CURLOPTTYPE_OFF_T) {
    using Function = void (*)();
    return setopt(handle, option, va_arg(args, Function));
  }
  if (option < CURLOPTTYPE_BLOB) {
    // curl_off_t is 64 bits even where long has 32, so these options need a branch of their own.
    return setopt(handle, option, va_arg(args, curl_off_t));
  }
  return setopt(handle, option, va_arg(args, void*));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  // Without the library the wrappers answer with an error code or null that libcurl itself could
  // return, so callers need no separate check.
  return Curl().global_init ? Curl().global_init(flags) : CURLE_FAILED_INIT;
}

void curl_global_cleanup() {
  // Also called at process exit by CurlGlobal's destructor. Its constructor went through Curl()
  // first, so the table was completed earlier and is destroyed later.
  if (Curl().global_cleanup) Curl().global_cleanup();
}

CURL* curl_easy_init() {
  // NewEasy turns this null into its "Failed to initialize curl" exception.
  return Curl().easy_init ? Curl().easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  if (Curl().easy_cleanup) Curl().easy_cleanup(handle);
}

void curl_easy_reset(CURL* handle) {
  if (Curl().easy_reset) Curl().easy_reset(handle);
}

CURLcode curl_easy_perform(CURL* handle) {
  return Curl().easy_perform ? Curl().easy_perform(handle) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  const CURLcode result = ForwardSetopt(handle, option, args);
  va_end(args);
  return result;
}

// Every information item is written through one pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (Curl().easy_getinfo == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  // Reading a void* covers long*, char** and the other result pointers, as they are all passed
  // alike on the supported platform.
  void* out = va_arg(args, void*);
  va_end(args);
  return Curl().easy_getinfo(handle, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  if (Curl().easy_strerror) return Curl().easy_strerror(code);
  // Gives the reason the library is unusable, whatever the code. The string belongs to a static
  // and stays valid after the return.
  return Curl().error.c_str();
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  // Null is also libcurl's own sign of failure, and the list passed in then still belongs to the
  // caller.
  return Curl().slist_append ? Curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (Curl().slist_free_all) Curl().slist_free_all(list);
}

void curl_free(void* pointer) {
  if (Curl().free) Curl().free(pointer);
}

CURLU* curl_url() { return Curl().url ? Curl().url() : nullptr; }

void curl_url_cleanup(CURLU* handle) {
  if (Curl().url_cleanup) Curl().url_cleanup(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart part, const char* content,
                       unsigned int flags) {
  // Stands in for a missing library here; curl_url_strerror then returns the load error in place
  // of a text about memory.
  return Curl().url_set ? Curl().url_set(handle, part, content, flags)
                        : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart part, char** content,
                       unsigned int flags) {
  return Curl().url_get ? Curl().url_get(handle, part, content, flags)
                        : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  if (Curl().url_strerror) return Curl().url_strerror(code);
  return Curl().error.c_str();
}

}  // extern "C"
