// libgit2's Kerberos (negotiate) authentication, loaded on its first call
// rather than at program start: GSSAPI brings seven shared libraries whose
// loading and relocation every command paid for, while only an HTTP remote
// that asks for negotiate authentication through libgit2 uses them. Linked
// statically, libgit2 calls the functions defined here, which forward to
// the loaded library; without it they fail as GSSAPI reports a failure.
#include <dlfcn.h>
#include <gssapi/gssapi.h>

#include <mutex>

namespace {

constexpr char kGssapiLibrary[] = "libgssapi_krb5.so.2";

struct LazyGssapi {
  decltype(&::gss_delete_sec_context) delete_sec_context;
  decltype(&::gss_display_status) display_status;
  decltype(&::gss_import_name) import_name;
  decltype(&::gss_indicate_mechs) indicate_mechs;
  decltype(&::gss_init_sec_context) init_sec_context;
  decltype(&::gss_release_buffer) release_buffer;
  decltype(&::gss_release_name) release_name;
  decltype(&::gss_release_oid_set) release_oid_set;
};

template <typename Function>
bool LazyGssapiFind(void* handle, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(handle, name));
  return function != nullptr;
}

// All null when the library or one of its functions is missing.
const LazyGssapi& Gssapi() {
  static const LazyGssapi library = [] {
    LazyGssapi lib{};
    void* handle = ::dlopen(kGssapiLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return lib;
    const bool complete =
        LazyGssapiFind(handle, "gss_delete_sec_context",
                       lib.delete_sec_context) &&
        LazyGssapiFind(handle, "gss_display_status", lib.display_status) &&
        LazyGssapiFind(handle, "gss_import_name", lib.import_name) &&
        LazyGssapiFind(handle, "gss_indicate_mechs", lib.indicate_mechs) &&
        LazyGssapiFind(handle, "gss_init_sec_context", lib.init_sec_context) &&
        LazyGssapiFind(handle, "gss_release_buffer", lib.release_buffer) &&
        LazyGssapiFind(handle, "gss_release_name", lib.release_name) &&
        LazyGssapiFind(handle, "gss_release_oid_set", lib.release_oid_set);
    // Never unloaded: names and contexts live until exit.
    return complete ? lib : LazyGssapi{};
  }();
  return library;
}

constexpr OM_uint32 kLazyGssapiUnavailable = GSS_S_UNAVAILABLE;

// 1.2.840.113554.1.2.1.4, the name type of a host-based service; GSSAPI
// compares name types by value.
gss_OID_desc lazy_gssapi_host_based_service = {
    10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};

}  // namespace

extern "C" {

gss_OID GSS_C_NT_HOSTBASED_SERVICE = &lazy_gssapi_host_based_service;

OM_uint32 gss_delete_sec_context(OM_uint32* minor, gss_ctx_id_t* context,
                                 gss_buffer_t output) {
  if (!Gssapi().delete_sec_context) return kLazyGssapiUnavailable;
  return Gssapi().delete_sec_context(minor, context, output);
}

OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32 status,
                             int status_type, gss_OID mechanism,
                             OM_uint32* context, gss_buffer_t text) {
  if (!Gssapi().display_status) return kLazyGssapiUnavailable;
  return Gssapi().display_status(minor, status, status_type, mechanism, context,
                                 text);
}

OM_uint32 gss_import_name(OM_uint32* minor, gss_buffer_t name_buffer,
                          gss_OID name_type, gss_name_t* name) {
  if (!Gssapi().import_name) return kLazyGssapiUnavailable;
  return Gssapi().import_name(minor, name_buffer, name_type, name);
}

OM_uint32 gss_indicate_mechs(OM_uint32* minor, gss_OID_set* mechanisms) {
  if (!Gssapi().indicate_mechs) return kLazyGssapiUnavailable;
  return Gssapi().indicate_mechs(minor, mechanisms);
}

OM_uint32 gss_init_sec_context(OM_uint32* minor, gss_cred_id_t credential,
                               gss_ctx_id_t* context, gss_name_t target,
                               gss_OID mechanism, OM_uint32 flags,
                               OM_uint32 time, gss_channel_bindings_t bindings,
                               gss_buffer_t input, gss_OID* actual_mechanism,
                               gss_buffer_t output, OM_uint32* actual_flags,
                               OM_uint32* actual_time) {
  if (!Gssapi().init_sec_context) return kLazyGssapiUnavailable;
  return Gssapi().init_sec_context(
      minor, credential, context, target, mechanism, flags, time, bindings,
      input, actual_mechanism, output, actual_flags, actual_time);
}

OM_uint32 gss_release_buffer(OM_uint32* minor, gss_buffer_t buffer) {
  if (!Gssapi().release_buffer) return kLazyGssapiUnavailable;
  return Gssapi().release_buffer(minor, buffer);
}

OM_uint32 gss_release_name(OM_uint32* minor, gss_name_t* name) {
  if (!Gssapi().release_name) return kLazyGssapiUnavailable;
  return Gssapi().release_name(minor, name);
}

OM_uint32 gss_release_oid_set(OM_uint32* minor, gss_OID_set* set) {
  if (!Gssapi().release_oid_set) return kLazyGssapiUnavailable;
  return Gssapi().release_oid_set(minor, set);
}

}  // extern "C"
