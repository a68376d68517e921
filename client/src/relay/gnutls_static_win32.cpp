// The Windows build links GnuTLS statically, but its header declares the allocator variables
// dllimport (it assumes the DLL), so code that calls gnutls_free refers to the import slot
// __imp_gnutls_free. This is that slot, pointing at the variable in the static library.
extern "C" {
extern void (*gnutls_free)(void*);
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the linker looks for
void (**__imp_gnutls_free)(void*) = &gnutls_free;
}
