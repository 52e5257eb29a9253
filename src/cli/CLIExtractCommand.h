// `folder2hfs extract [-o DEST] [--as CONVENTION] [--force] IMAGE [PATH]`:
// writes the volume (or the folder or file at PATH) into the host folder DEST
// through the library's extractor (extract/HFSExtractor.h).
#pragma once

#include <filesystem>
#include <string>

#include "extract/HFSExtractor.h"

namespace hfs::cli {

struct CLIExtractRequest {
    std::filesystem::path image;
    std::string path;                  // the listing's form; empty is the root folder
    std::filesystem::path destination;  // empty: the extracted folder's name (the volume's), here
    HFSExtractConvention convention = HFSExtractConvention::AppleDouble;
    bool force = false;
    bool quiet = false;    // errors and warnings only
    bool verbose = false;  // each item as it comes out
    std::string nameEncoding = "Roman";
};

// Extracts and reports renamed and skipped items on standard error. Returns
// the exit status: 1 when the extraction failed or an item was skipped.
int runExtractCommand(const CLIExtractRequest& request);

}  // namespace hfs::cli
