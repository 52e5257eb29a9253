#include "cli/CLIImageBuilder.h"

#if __has_include("volume/HFSDiskImage.h")
#include "volume/HFSDiskImage.h"
#define FOLDER2HFS_HAVE_DISK_IMAGE 1
#endif

namespace hfs::cli {

bool buildDiskImage(const std::filesystem::path& image, const std::filesystem::path& source,
                    const HFSBuildOptions& options, Error* error) {
#ifdef FOLDER2HFS_HAVE_DISK_IMAGE
    // Dropping the image object right away closes the file before the checker opens it.
    return HFSDiskImage::newDiskImageAtURL(image, source, options, error) != nullptr;
#else
    (void)image;
    (void)source;
    (void)options;
    QWGenerateError(error, QWErrorDomain, QWUnimplementedErrorCode, "Abstract Superclass");
    return false;
#endif
}

}  // namespace hfs::cli
