// The folders of a render: the output folder, its scratch folder, publishing.
// No audio and no Pd here; nothing outside the output folder is touched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace render {

// Scratch folders are "<folder>/.kestrum-render-<pid>-<start>-XXXXXX";
// one whose process is gone (or another one now holds its pid) is removed.
std::string makeScratch(const std::string &outDir);
void removeStaleScratch(const std::string &outDir);
void removeTree(const std::string &dir);

// Makes the output folder and its parents; remembers the ones it made.
void makeFolder(const std::string &dir, std::vector<std::string> &made);

// Refuses the render when the folder's file system has not room for it.
void checkRoom(const std::string &dir, uint64_t bytes);

// Moves the files from scratch into the folder, all of them, while no
// other render publishes there and no signal can stop half way.
void publish(const std::string &scratch, const std::string &outDir, const std::vector<std::string> &names);

}  // namespace render
