// libgit2's GSSAPI calls go through forwarders that load the library on
// first use: the real library must answer them, and take the name type
// defined beside them.
#include <gssapi/gssapi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(LazyGssapiTest, ForwardsToTheLoadedLibrary) {
  OM_uint32 minor = 0;
  gss_OID_set mechanisms = GSS_C_NO_OID_SET;
  ASSERT_EQ(gss_indicate_mechs(&minor, &mechanisms), GSS_S_COMPLETE);
  ASSERT_NE(mechanisms, GSS_C_NO_OID_SET);
  // Kerberos 5, 1.2.840.113554.1.2.2.
  const std::string krb5("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 9);
  bool has_krb5 = false;
  for (size_t i = 0; i < mechanisms->count; ++i) {
    const gss_OID_desc& oid = mechanisms->elements[i];
    has_krb5 = has_krb5 || std::string(static_cast<const char*>(oid.elements),
                                       oid.length) == krb5;
  }
  EXPECT_TRUE(has_krb5);
  EXPECT_EQ(gss_release_oid_set(&minor, &mechanisms), GSS_S_COMPLETE);

  std::string service = "HTTP@localhost";
  gss_buffer_desc text = {service.size(), service.data()};
  gss_name_t name = GSS_C_NO_NAME;
  EXPECT_EQ(gss_import_name(&minor, &text, GSS_C_NT_HOSTBASED_SERVICE, &name),
            GSS_S_COMPLETE);
  EXPECT_EQ(gss_release_name(&minor, &name), GSS_S_COMPLETE);
}

}  // namespace
