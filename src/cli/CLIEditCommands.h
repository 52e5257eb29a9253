// The verbs that change an image in place: add, mkdir, rm, mv, set, bless.
//
// Each opens the one HFS volume of IMAGE (--partition picks one of several),
// makes its change through the library's editor (edit/HFSVolumeEditor.h),
// which commits it as one transaction, says in a line what it changed, and
// checks the volume afterwards unless --no-check. No editing logic lives here.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

namespace hfs::cli {

class CLIEditCommands {
public:
    // Adds the verbs to `app`.
    explicit CLIEditCommands(CLI::App& app);
    // The exit status of the verb that was chosen; nothing when none was.
    std::optional<int> runChosen() const;

    static constexpr const char* kVerbs[] = {"add", "mkdir", "rm", "mv", "set", "bless"};

private:
    struct Common {
        std::string image, partition;
        bool force = false, noCheck = false, quiet = false;
    };
    void addCommon(CLI::App* command, Common& common, const std::string& imageHelp);
    int runAdd() const;
    int runMkdir() const;
    int runRm() const;
    int runMv() const;
    int runSet() const;
    int runBless() const;

    CLI::App *add_ = nullptr, *mkdir_ = nullptr, *rm_ = nullptr, *mv_ = nullptr, *set_ = nullptr, *bless_ = nullptr;
    Common addCommon_, mkdirCommon_, rmCommon_, mvCommon_, setCommon_, blessCommon_;
    std::vector<std::string> sources_, paths_, excludes_;
    std::string to_ = "/", typeMap_, from_, target_, path_;
    bool replace_ = false, rebuildDesktop_ = false, noDecode_ = false, includeAll_ = false, noSniff_ = false, parents_ = false, recursive_ = false;
    std::string type_, creator_, flags_, label_, created_, modified_, name_;
};

}  // namespace hfs::cli
