// GLib's slice allocator and libnice hand memory between threads through
// paths ThreadSanitizer cannot see (they are not instrumented), so accesses
// made from inside them are not reported. Races in our own code still are.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libnice.so.10\n";
}
#endif
