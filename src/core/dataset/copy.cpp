/*
 * Copies a folder's files on several threads that draw their work from one shared counter. The
 * source and destination are checked before anything is created, so a refusal leaves the disk as
 * it was. The calling thread works alongside the others, then joins them, rethrows the first
 * failure, and sets the folder's own mode and times last.
 */
#include "core/dataset/copy.hpp"

#include "core/fs/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace orvex::dataset {

bool copy_flat_folder(const std::string& source, const std::string& destination, unsigned threads,
                      const std::function<void()>& poll) {
    struct stat folder {};
    if (::stat(source.c_str(), &folder) != 0) fs::throw_errno(source);
    if (!S_ISDIR(folder.st_mode)) fs::throw_error(ENOTDIR, source);
    std::vector<std::string> names = fs::list_names(source);
    for (const std::string& name : names) {
        struct stat entry {};
        // lstat doesn't follow links, so a link to a regular file also returns false and leaves
        // the folder to the general copy.
        if (::lstat(fs::join(source, name).c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) return false;
    }
    struct stat existing {};
    // lstat also finds a link whose target is gone, which still occupies the name.
    if (::lstat(destination.c_str(), &existing) == 0) fs::throw_error(EEXIST, destination);
    // Trailing slashes are skipped before the parent is sought: "a/b//" gives the parent "a". A
    // destination directly under the root, or without a slash, has no parent to create.
    size_t slash = destination.find_last_not_of('/');
    slash = slash == std::string::npos ? std::string::npos : destination.rfind('/', slash);
    if (slash != std::string::npos && slash > 0) fs::create_folders(destination.substr(0, slash));
    if (::mkdir(destination.c_str(), 0777) != 0) fs::throw_errno(destination);

    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto work = [&] {
        // fetch_add gives each index to one thread only. After a failure the others finish the
        // file in hand and take no more.
        for (size_t i; !failed.load() && (i = next.fetch_add(1)) < names.size();) {
            try {
                fs::copy_new_file(fs::join(source, names[i]), fs::join(destination, names[i]));
            } catch (...) {
                // An exception leaving a thread's function would end the program, so it is stored
                // here; the first one is kept.
                std::lock_guard<std::mutex> lock(failure_mutex);
                if (!failure) failure = std::current_exception();
                failed = true;
            }
        }
    };
    // Eight threads for three files become three, this one and two workers. An empty folder gives
    // one, so no worker starts.
    threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(names.size())));
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back(work);
    // This thread copies too, and between files lets `poll` stop everything.
    try {
        for (size_t i; !failed.load() && (i = next.fetch_add(1)) < names.size();) {
            // poll runs on the calling thread only. What it throws is stored like a copy error, so
            // the workers are joined before it reaches the caller.
            if (poll) poll();
            fs::copy_new_file(fs::join(source, names[i]), fs::join(destination, names[i]));
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        failed = true;
    }
    for (std::thread& worker : workers) worker.join();
    if (failure) std::rethrow_exception(failure);
    // This comes after the copying because new files change the folder's modification time, and a
    // mode without write permission could block their creation. It also sets bits that the umask
    // removed in mkdir.
    if (::chmod(destination.c_str(), folder.st_mode & 07777) != 0) fs::throw_errno(destination);
    struct timespec times[2] = {folder.st_atim, folder.st_mtim};
    if (::utimensat(AT_FDCWD, destination.c_str(), times, 0) != 0) fs::throw_errno(destination);
    return true;
}

}  // namespace orvex::dataset
