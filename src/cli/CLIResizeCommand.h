// `folder2hfs resize IMAGE --size N | --free N`: the image's volume copied
// into one of the new size, every item keeping its catalog ID, checked and
// put in the image's place (generator/HFSVolumeResize.h). An image open for
// editing, attached to a loop device or mounted is refused first.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace hfs::cli {

class CLIResizeCommand {
public:
    // Adds the subcommand to `app`.
    explicit CLIResizeCommand(CLI::App& app);
    // Its exit status when it was chosen; nothing otherwise.
    std::optional<int> runChosen() const;

private:
    int run() const;

    CLI::App* command_ = nullptr;
    std::string image_, size_, free_, partition_;
    bool noCheck_ = false, quiet_ = false;
};

}  // namespace hfs::cli
