// The two wrappers main gives a chance before anything else: "--daemon"
// and "--restart-loop N". Both execute the running program again through
// /proc/self/exe, never through a path taken from the arguments. And the
// look at the arguments for options the program does not know.
#pragma once

#include <string>
#include <vector>

// When argv[1] is "--daemon": detaches and executes the program again
// without it, key information given as text, or as "-" (standard input,
// read before detaching), handed over in an inherited descriptor
// ("@/proc/self/fd/N") and "--installer-pwd" left out; never returns then
// (status 1: reading the key, detaching or handing over failed, 127: the
// execution failed). Otherwise returns.
void handleDaemonArgument(int argc, char** argv);

// When argv[1] is "--restart-loop" and a count follows: supervises runs of
// the program without those two arguments, each handed the key in a
// descriptor of its own as the daemon's copy is ("-" read once, before the
// first run), and returns the process status (see the implementation).
// SIGTERM, SIGINT and SIGHUP go on to the current run and the supervisor
// ends with it, but one the supervisor was started ignoring or blocking,
// which it and its runs leave so; each run dies with its supervisor.
// Returns -1 when the option does not apply.
int handleRestartLoopArgument(int argc, char** argv);

// Marks close-on-exec the inherited descriptors that key information names
// ("@/proc/self/fd/N" after "--qc-key-info" or "--pinned-setup"), so that
// no program this one starts (a shell, an installer) holds one before the
// key is read and the descriptor closed, and records them as the only ones
// the key may be read from (keepInheritedDescriptor): called before the
// program opens anything of its own.
void keepKeyDescriptorsFromChildren(const std::vector<std::string>& args);

// The run count of "--restart-loop": leading decimal text truncated to 32
// bits; below 1 means 2147483647.
int restartLoopRuns(const char* text);

// The arguments after the program's name that look like options ("-" and
// more) but are none of the program's, nor the value of one, nor the
// argument right after such an option (it may be its value); every one of
// them is ignored by the run.
std::vector<std::string> unknownOptions(const std::vector<std::string>& args);

// The arguments with each "--option=value" of an option that takes one
// value as the two words "--option" "value"; the values of options are
// left as they are, whatever they look like.
std::vector<std::string> splitOptionValues(const std::vector<std::string>& args);

// Overwrites, in the process's argument memory (CEnvironment), the secrets
// `args` (as splitOptionValues gives them) holds: key information given as
// text after "--qc-key-info" or "--pinned-setup", and the value of
// "--installer-pwd". Returns how many were overwritten.
int hideSecretArguments(const std::vector<std::string>& args);
