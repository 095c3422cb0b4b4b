#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace guitarfx::testing {

// Paths that name something a reader must refuse rather than read: endless devices, a FIFO
// nobody writes to, a socket, a folder and a link to a device. The FIFO, socket, folder and link
// lie in the given folder under `stem` + a suffix + `extension`, so readers that check the
// extension first still reach the file.
struct SpecialFile {
    std::string kind;
    std::filesystem::path path;
};

inline std::vector<SpecialFile> MakeSpecialFiles(const std::filesystem::path& folder, const std::string& stem,
                                                 const std::string& extension) {
    std::vector<SpecialFile> files{{"/dev/zero", "/dev/zero"}, {"/dev/urandom", "/dev/urandom"}};
    const std::filesystem::path fifo = folder / (stem + "-fifo" + extension);
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    files.push_back({"FIFO", fifo});
    const std::filesystem::path socketPath = folder / (stem + "-socket" + extension);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(socketPath.native().size(), sizeof address.sun_path);
    socketPath.native().copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(socket); // the socket file stays
    files.push_back({"socket", socketPath});
    const std::filesystem::path subfolder = folder / (stem + "-folder" + extension);
    std::filesystem::create_directories(subfolder);
    files.push_back({"folder", subfolder});
    const std::filesystem::path link = folder / (stem + "-link" + extension);
    std::filesystem::create_symlink("/dev/zero", link);
    files.push_back({"link to /dev/zero", link});
    return files;
}

// Runs the call on its own thread and says whether it returned within the time. A call that hangs
// is left behind (detached): the test fails instead of hanging, and the process ends it.
template <typename Result>
bool ReturnsWithin(std::chrono::milliseconds limit, std::function<Result()> call, Result& result) {
    auto promise = std::make_shared<std::promise<Result>>();
    std::future<Result> future = promise->get_future();
    std::thread([promise, call = std::move(call)] {
        try {
            promise->set_value(call());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    }).detach();
    if (future.wait_for(limit) != std::future_status::ready) {
        return false;
    }
    result = future.get();
    return true;
}

} // namespace guitarfx::testing
