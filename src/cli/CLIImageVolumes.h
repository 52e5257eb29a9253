// What an image file holds, as the library tells it (HFSImageLayoutOfFile):
// the HFS volumes, or a sentence for the user about why the file is no disk
// image at all. `ls`, `extract` and `check` ask this first, so that a text
// file, a folder or a missing file gets a sentence about itself instead of a
// reader's failure.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "check/HFSImageChecking.h"

namespace CLI {
class App;
}

namespace hfs::cli {

// Adds the options of reading an image (`--wrapper`) to each of `commands`.
void addImageReadingOptions(std::initializer_list<CLI::App*> commands);
// How the volumes of the image a command reads are found, as its options say.
const HFSImageFindOptions& imageFindOptions();

// The HFS volumes of `image` in map order; nothing with `*problem` set to a
// sentence for the user when it is no image, cannot be read, holds only an
// HFS Plus volume or a map without HFS partitions.
std::optional<std::vector<HFSImageVolume>> volumesInImage(const std::filesystem::path& image, std::string* problem);

// Plays back the journal of an edit of `image` that was stopped part-way (a
// crash, a kill, a power cut), so that what is read next is the image as it
// was before that edit, and says so. False, with the reason printed, when a
// journal is there but cannot be played: the image is then not to be read.
bool recoverInterruptedEdit(const std::filesystem::path& image);

// The sentence for a layout that holds no volume; empty when it holds some.
std::string layoutProblemText(const std::filesystem::path& image, const HFSImageLayout& layout);

// `path` as messages quote it: in single quotes, control characters shown as '?'.
std::string quotedPath(const std::filesystem::path& path);

}  // namespace hfs::cli
