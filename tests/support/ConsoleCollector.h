// The collector program (TESSEL_SERVER_PROGRAM) started by a test as a console program
// (-CONSOLE) with its configuration file and its common application-data folder in the test's
// own folder: Folder/conf holds Config, the weekday files go to Folder/Corvane/Tessel. Its
// standard error goes to a file, emptied first or appended to (a second run after the first).
// NOTIFY_SOCKET of the test's environment is not passed on; Extra ("NAME=value") goes first.
// POSIX only; the caller ends the process by its id.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h> // environ

namespace tessel::testing {

enum class TErrFile { efTruncate, efAppend };

inline pid_t SpawnConsoleCollector(const std::filesystem::path& Folder, const std::string& Config,
                                   const std::filesystem::path& Err, TErrFile Mode,
                                   const std::vector<std::string>& Extra = {}) {
    std::ofstream(Folder / "conf") << Config;
    std::vector<std::string> env = {
        "TESSEL_CONFIG=" + (Folder / "conf").string(),
        "TESSEL_COMMON_APPDATA=" + Folder.string(),
    };
    env.insert(env.end(), Extra.begin(), Extra.end());
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = TESSEL_SERVER_PROGRAM, console = "-CONSOLE";
    char* argv[] = {program.data(), console.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(
        &actions, 2, Err.c_str(),
        O_WRONLY | O_CREAT | (Mode == TErrFile::efAppend ? O_APPEND : O_TRUNC), 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
    return pid;
}

} // namespace tessel::testing
