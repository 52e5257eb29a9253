// The host kind of item source: a folder or a file of the host, as the
// host-item layer makes its items (host/HostItem.h).
#include "generator/HFSItemSource.h"

#include <sys/stat.h>

#include "check/HFSImageChecking.h"

namespace hfs {
namespace {

class HostItemSource final : public HFSItemSource {
public:
    HostItemSource(std::filesystem::path url, const HostItemOptions& options)
        : url_(std::move(url)), options_(options) {}

    // A source given as a link to a folder means the folder (links below the
    // source stay files holding their text unless links are followed); the
    // volume keeps the link's name.
    std::optional<HostItem> rootItem(Error* error) override {
        auto source = hostItemAtURL(url_, options_, nullptr);
        if (!source) {
            QWGenerateError(error, QWErrorDomain, QWGenericErrorCode, "FILE_NOT_FOUND", url_.string());
            return std::nullopt;
        }
        std::error_code ec;
        if (source->type == HostItem::Type::Symlink && std::filesystem::is_directory(url_, ec)) {
            auto target = hostItemAtURL(std::filesystem::canonical(url_, ec), options_, error);
            if (!target) return std::nullopt;
            target->name = source->name;
            source = std::move(target);
        }
        return source;
    }

    bool itemsInFolder(uint32_t, const std::string& path, std::vector<HostUnreadableItem>& unreadable,
                       std::vector<HostLeftOutItem>* leftOut, const std::function<bool(HostItem&&)>& visit,
                       Error* error) override {
        return hostItemsInFolder(path, options_, unreadable, leftOut, visit, error);
    }

private:
    std::filesystem::path url_;
    const HostItemOptions& options_;
};

}  // namespace

std::unique_ptr<HFSItemSource> HFSHostItemSource(const std::filesystem::path& url, const HostItemOptions& options) {
    return std::make_unique<HostItemSource>(url, options);
}

bool HFSIsVolumeImage(const std::filesystem::path& url) {
    struct stat st {};
    if (::stat(url.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return !HFSImageLayoutOfFile(url).volumes.empty();
}

}  // namespace hfs
