// Linked into test programs that run NTLM handshakes through gss-ntlmssp:
// the mechanism leaks the digests it fetches from OpenSSL on every
// handshake. Its frames are only seen with the slow unwinder (the mechanism
// and libcrypto are built without frame pointers).
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:gssntlmssp.so\n";
}
#endif
