// GLib's slice allocator and libnice hand memory between threads through
// paths ThreadSanitizer cannot see (they are not instrumented), so accesses
// made from inside them are not reported. Races in our own code still are.
// GObject's signal-handler table is guarded by GLib's own futex lock, which
// it cannot see either: a handler list freed on another thread is no race.
// GLib also starts worker and pool threads of its own (libnice's gathering
// does) and ends them on its own terms; one may have finished unjoined when
// a test exits, and no test can join it.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libnice.so.10\n"
           "race:g_signal_handlers_destroy\n"
           "thread:libglib-2.0.so.0\n";
}
#endif
