// libgit2 initialises libssh2, and with it OpenSSL's whole library, while
// it is initialised itself, before main, for SSH remotes that this program
// never reaches through libgit2. Linked statically, libgit2's call is
// wrapped (`--wrap`, source_control/CMakeLists.txt) to do nothing: libssh2
// initialises itself (with the same flags, none) when its first session is
// made, and its matching clean-up skips what never started.
extern "C" int __wrap_libssh2_init(int /*flags*/) { return 0; }
