// The verbs that show an image as a folder: mount and unmount.
//
// `mount` opens the one HFS volume of IMAGE (--partition picks one of
// several) through the library's editor, which locks the image, and serves
// it at DIR through FUSE (mount/HFSMountSession.h) until it is unmounted; in
// the background once mounted, unless -f. `unmount` ends a mount and waits
// until the image is complete. No HFS logic lives here.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace hfs::cli {

class CLIMountCommand {
public:
    // Adds the verbs to `app`.
    explicit CLIMountCommand(CLI::App& app);
    // The exit status of the verb that was chosen; nothing when none was.
    std::optional<int> runChosen() const;

    static constexpr const char* kVerbs[] = {"mount", "unmount"};

private:
    int runMount() const;
    int runUnmount() const;

    CLI::App *mount_ = nullptr, *unmount_ = nullptr;
    std::string image_, directory_, partition_, forks_ = "appledouble", encoding_ = "Roman";
    bool readOnly_ = false, foreground_ = false, debug_ = false;
};

}  // namespace hfs::cli
