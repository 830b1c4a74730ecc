// The folders of a render: the output folder, its scratch folder, publishing.
// No audio and no Pd here; nothing outside the output folder is touched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace render {

// The output folder, made with its parents as needed (one that another
// render makes at the same moment is taken as it is found) and held open:
// every later step goes through this descriptor, whatever its path comes
// to name. Unless kept, the folders it made go again (when empty).
class OutputFolder {
public:
    explicit OutputFolder(const std::string &path);
    ~OutputFolder();
    OutputFolder(const OutputFolder &) = delete;
    OutputFolder &operator=(const OutputFolder &) = delete;
    int fd() const { return fd_; }
    void keep() { made_.clear(); }

    const std::string path;

private:
    int fd_ = -1;
    std::vector<std::string> made_;  // outermost first
};

// A render's scratch folder inside the output folder,
// ".kestrum-render-<pid>-<start>-XXXXXX": made by this render with room for
// its owner only, a lock inside it held while the render or a Pd of it
// lives. Removed when it goes, through descriptors, never following a link.
class Scratch {
public:
    explicit Scratch(OutputFolder &out);
    ~Scratch();
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    int fd() const { return fd_; }
    int lockFd() const { return lock_; }  // Pds inherit it: the scratch is live while they run
    const std::string &name() const { return name_; }

private:
    OutputFolder &out_;
    std::string name_;
    int fd_ = -1, lock_ = -1;
};

// Removes the scratch folders of renders that are gone: this user's own
// folders whose lock nobody holds (or, without a lock, whose process is
// gone). Another user's folders, links and anything else are left alone.
void removeStaleScratch(const OutputFolder &out);

// Removes `name` in the folder `dirFd` and everything below it, on the same
// file system, through descriptors: a link is removed, never followed.
void removeTreeAt(int dirFd, const std::string &name);

// Writes a whole file `name` in `dirFd` (made or emptied, never through a
// link); `shownAs` names it in a failure.
void writeFileAt(int dirFd, const std::string &name, const std::string &text, const std::string &shownAs);

// Refuses the render when the folder's file system has not room for it.
void checkRoom(const OutputFolder &out, uint64_t bytes);

// Moves the files `names` from scratch into the output folder: all or none.
// One render at a time publishes into a folder (a wait of at most a minute
// for another); an older output of the same name stays in place until the
// new one replaces it, and comes back if publishing fails. Signals wait
// while it runs: one that came before its end (`signalCame` set by the
// handler, or pending) takes back what was moved, and its number is
// returned; 0 when every file is in place.
int publish(Scratch &scratch, OutputFolder &out, const std::vector<std::string> &names,
    const volatile int *signalCame);

}  // namespace render
