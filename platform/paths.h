#pragma once
// Where the program keeps its files on this machine.

#include <filesystem>
#include <string>

namespace platform {

// The per-user application-data root: LOCALAPPDATA when set, else XDG_DATA_HOME, else
// $HOME/.local/share. Empty when none of them is usable.
std::filesystem::path AppDataRoot();

// <root>/Quorvalen (not created here).
std::filesystem::path QuorvalenDataDir();

// Creates the folder and any missing parents; every folder it creates gets mode 0700.
// True when the folder exists afterwards.
bool EnsureDirectory(const std::filesystem::path& dir, std::string* error = nullptr);

// The runtime folder for the instance lock and the UI socket: $XDG_RUNTIME_DIR/quorvalen,
// else <root>/Quorvalen/run. Created 0700; empty when it exists but is not owned by us.
std::filesystem::path RuntimeDir(std::string* error = nullptr);

// The folder that holds the running executable.
std::filesystem::path ExecutableDir();

// The environment variable's value, empty when unset.
std::string GetEnv(const char* name);

}  // namespace platform
