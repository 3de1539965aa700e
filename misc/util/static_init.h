// The order in which process-wide objects are created before main().
//
// Every unit that creates such an object marks it with its row's priority:
//
//   CMutex gCacheLock ZV_STATIC_INIT(zvinit::kPathCaches);
//   ZV_STATIC_INIT_FUNCTION(zvinit::kClocks, initClocks) { ... }
//
// Objects run in the order of their rows, before every unmarked initialiser,
// whatever the link order; within one row (one unit) in order of definition.
// Destructors run at exit in the reverse order of construction. A row's
// owner adds what it needs in its own file; new rows are added here only.
#pragma once

namespace zvinit {

// Offset into the compiler's priority range (101..65535; lower runs first).
inline constexpr int kBase = 1000;

// Rows, in creation order.
inline constexpr int kThreads = 11;         // alarm thread object, random seed, main thread named "main"
inline constexpr int kLoggingState = 12;    // logging globals, signal dispositions, start time
inline constexpr int kLoggingTexts = 13;    // colour reset text
inline constexpr int kEnvironment = 19;     // CEnvironment directories, site values, argument slot
inline constexpr int kClocks = 26;          // clock ticks per second
inline constexpr int kSecuredPrefix = 28;   // secured value prefix
inline constexpr int kAbsentMarker = 29;    // carbon-copy absent-value marker
inline constexpr int kPathCaches = 31;      // user and group name caches
inline constexpr int kFilePerms = 35;       // FilePerms presets
inline constexpr int kSignals = 49;         // default connection type
inline constexpr int kStates = 51;          // constant states
inline constexpr int kPinnedTexts = 105;    // reconnect mode texts
inline constexpr int kWireRecords = 111;    // wire record meta classes (111..115)
inline constexpr int kThinTexts = 120;      // thin protocol shared texts and maps (120..133)
inline constexpr int kFileTransfer = 171;   // file transfer locks and maps
inline constexpr int kObjectModel = 175;    // actor callable, instance map, built-in actors (175..176)
inline constexpr int kClusterTexts = 204;   // cluster node address kinds
inline constexpr int kRouter = 228;         // router logger stream
inline constexpr int kLogOutlets = 231;     // outlet factories
inline constexpr int kSockets = 248;        // socket locks, multicast address, TLS state (248..253)
inline constexpr int kProxies = 259;        // proxy authentication schemes, mDNS slot (259..264)
inline constexpr int kLocalisation = 277;   // translator holder, format caches (277..284)
inline constexpr int kLate = 300;           // anything with no row of its own, still before main()

} // namespace zvinit

#define ZV_STATIC_INIT(row) __attribute__((init_priority(::zvinit::kBase + (row))))
#define ZV_STATIC_INIT_FUNCTION(row, name) \
    __attribute__((constructor(::zvinit::kBase + (row)))) static void name()
