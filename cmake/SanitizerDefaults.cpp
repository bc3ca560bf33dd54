// Runtime options every program of the sanitizer build starts with; options
// given in ASAN_OPTIONS are read after these and win.
//
// intercept_tls_get_addr=0: the Firebird client and its embedded engine are
// loaded with dlopen and keep much of their state in thread-local storage.
// The leak checker's own bookkeeping of such dynamically allocated TLS blocks
// misreads them on this glibc (a block "at 0x1d3-0x28000012d5" in its log)
// and its tracer dies with SIGSEGV at exit, failing a test that passed.
// Without the interception those blocks are not scanned as roots; the leak
// check itself stays on, and no leak is reported without them.
extern "C" const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}

// glibc keeps the folder list it builds from LOCPATH (the locale tests point
// it at locales they compile) for the life of the process and never frees
// it; that one block is the C library's cache, not a leak of ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:__argz_add_sep\n";
}
