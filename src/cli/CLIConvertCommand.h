// `folder2hfs convert IN -o OUT --format bare|partitioned|diskcopy|dmg
// [--driver-from IMAGE] [--partition N|NAME] [-q]`: the same volume in another
// container (diskimage/HFSImageConversion.h).
#pragma once

#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace hfs::cli {

class CLIConvertCommand {
public:
    // Adds the subcommand to `app`.
    explicit CLIConvertCommand(CLI::App& app);
    // The exit status of the conversion, when it was the subcommand chosen:
    // 0 written, 1 refused or failed (said in a sentence); nothing otherwise.
    std::optional<int> runChosen() const;

private:
    CLI::App* command_ = nullptr;
    std::string input_, output_, format_, driverTemplate_, partition_;
    bool quiet_ = false;
};

}  // namespace hfs::cli
