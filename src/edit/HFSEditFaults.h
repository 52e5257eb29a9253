// A fault hook in the edit journal's file layer, for tests.
//
// Every write (a write of bytes, or a change of a file's length), every sync
// (of a file or of its folder) and every removal the journal makes in
// HFSEditJournal::commitChanges and recoverImage asks the hook first. A test
// installs a plan for a scope and has the Nth operation of one kind fail (once,
// or from then on, as a dying disk does) or stop the journal where it stands,
// as a SIGKILL or a power cut would: the files are left as they are, no
// rollback runs, and the stopping write lands only its first half (a torn
// write). Without a plan installed the hook costs one pointer test.
//
// The plan is the process's, not a thread's: the journal of one image runs on
// one thread, and a test installs one plan at a time.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>

namespace hfs {

// The journal's operations on files, counted separately by the hook.
enum class HFSEditOperation { Write, Sync, Remove };

// What the hook tells the journal to do with the operation it is about to make.
enum class HFSEditFaultAction { Proceed, Fail, Stop };

struct HFSEditFaultPlan {
    HFSEditFaultAction action = HFSEditFaultAction::Proceed;
    // The operation to act on: the `at`-th (counting from 1) of kind `operation`.
    HFSEditOperation operation = HFSEditOperation::Write;
    uint64_t at = 0;
    // Fail: every operation of the kind from the `at`-th on fails, not only that one.
    bool persistent = false;
    // The system error a failing operation reports.
    int errorCode = EIO;
    // Called before every operation with its kind and its number among its
    // kind; a test that kills the process mid-commit waits here.
    std::function<void(HFSEditOperation, uint64_t)> before;
};

class HFSEditFaultScope {
public:
    explicit HFSEditFaultScope(HFSEditFaultPlan plan) : plan_(std::move(plan)), previous_(current()) {
        current() = this;
    }
    ~HFSEditFaultScope() { current() = previous_; }
    HFSEditFaultScope(const HFSEditFaultScope&) = delete;
    HFSEditFaultScope& operator=(const HFSEditFaultScope&) = delete;

    // How many operations of `kind` the journal asked about in this scope.
    uint64_t count(HFSEditOperation kind) const { return counts_[static_cast<int>(kind)]; }
    // True once the plan's fault has happened: a run of a loop over N that
    // ends with this false had fewer than N operations of the kind.
    bool fired() const { return fired_; }

    // Asked by the journal before each operation.
    static HFSEditFaultAction before(HFSEditOperation kind) {
        HFSEditFaultScope* scope = current();
        return scope == nullptr ? HFSEditFaultAction::Proceed : scope->decide(kind);
    }
    // The error code of the plan in force (for a failing operation).
    static int errorCode() { return current() == nullptr ? EIO : current()->plan_.errorCode; }

private:
    HFSEditFaultAction decide(HFSEditOperation kind) {
        const uint64_t number = ++counts_[static_cast<int>(kind)];
        if (plan_.before) plan_.before(kind, number);
        if (plan_.action == HFSEditFaultAction::Proceed || kind != plan_.operation) return HFSEditFaultAction::Proceed;
        const bool hit = number == plan_.at || (plan_.persistent && plan_.at != 0 && number > plan_.at);
        if (!hit) return HFSEditFaultAction::Proceed;
        fired_ = true;
        return plan_.action;
    }

    static HFSEditFaultScope*& current() {
        static HFSEditFaultScope* scope = nullptr;
        return scope;
    }

    HFSEditFaultPlan plan_;
    HFSEditFaultScope* previous_;
    uint64_t counts_[3] = {0, 0, 0};
    bool fired_ = false;
};

}  // namespace hfs
