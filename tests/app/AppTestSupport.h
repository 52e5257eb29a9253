// What the app's test programs share: a sink that keeps what a job reports,
// and the contents model's rows as a view fetches them.
#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>

#include <deque>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "app/BuildJob.h"
#include "app/Panels.h"
#include "app/VolumeContents.h"
#include "support/QWTextTable.h"

namespace hfs::test {

inline constexpr int kBuildTimeout = 120000;  // a guard against a hang, not a measurement

// The text of a key without placeholders, as the app shows it.
inline QString text(std::string_view key) { return QString::fromStdString(QWLocalizedText(key)); }

inline std::filesystem::path toPath(const QString& s) { return std::filesystem::path(s.toStdString()); }

// Panels that answer from a script instead of asking a user.
class ScriptedPanels : public Panels {
public:
    std::vector<std::vector<std::filesystem::path>> openAnswers;
    std::deque<std::optional<std::filesystem::path>> saveAnswers;
    std::vector<QString> presetNames;
    std::vector<Error> presented;
    std::deque<std::optional<std::filesystem::path>> imageAnswers;
    std::deque<bool> questionAnswers;  // none left: no
    std::vector<QString> questions;
    int openPanelRuns = 0;

    std::vector<std::filesystem::path> runOpenPanel(QWidget*) override {
        ++openPanelRuns;
        if (openAnswers.empty()) return {};
        auto answer = openAnswers.front();
        openAnswers.erase(openAnswers.begin());
        return answer;
    }
    std::optional<std::filesystem::path> runSavePanel(QWidget*, const QString& presetName, const std::filesystem::path&) override {
        presetNames.push_back(presetName);
        if (saveAnswers.empty()) return std::nullopt;
        auto answer = saveAnswers.front();
        saveAnswers.pop_front();
        return answer;
    }
    std::optional<std::filesystem::path> runOpenImagePanel(QWidget*) override {
        if (imageAnswers.empty()) return std::nullopt;
        auto answer = imageAnswers.front();
        imageAnswers.pop_front();
        return answer;
    }
    void presentError(QWidget*, const Error& error) override { presented.push_back(error); }
    std::deque<std::optional<std::filesystem::path>> folderAnswers;
    std::vector<QString> messages;
    std::optional<std::filesystem::path> runFolderPanel(QWidget*, const QString&) override {
        if (folderAnswers.empty()) return std::nullopt;
        auto answer = folderAnswers.front();
        folderAnswers.pop_front();
        return answer;
    }
    void presentMessage(QWidget*, const QString& message) override { messages.push_back(message); }
    bool askQuestion(QWidget*, const QString& question, const QString&) override {
        questions.push_back(question);
        if (questionAnswers.empty()) return false;
        bool answer = questionAnswers.front();
        questionAnswers.pop_front();
        return answer;
    }
};

// Keeps what a job reports, for the job functions run directly on a pool thread.
struct CollectingSink {
    QMutex mutex;
    QString log;
    std::vector<BuildStage> stages;
    QStringList findings;

    BuildJobSink sink() {
        BuildJobSink s;
        s.appendLog = [this](const QString& t) { QMutexLocker lock(&mutex); log += t; };
        s.appendLine = [this](const QString& t) { QMutexLocker lock(&mutex); log += t + QLatin1Char('\n'); };
        s.progress = [](const HFSBuildProgress&) {};
        s.stage = [this](BuildStage stage) { QMutexLocker lock(&mutex); stages.push_back(stage); };
        s.findings = [this](const QStringList& f) { QMutexLocker lock(&mutex); findings = f; };
        return s;
    }
};

// The names of the rows below `parent`, fetched as a view fetches them.
inline QStringList rowNames(VolumeContentsModel* model, const QModelIndex& parent) {
    if (model->canFetchMore(parent)) model->fetchMore(parent);
    QStringList names;
    for (int row = 0; row < model->rowCount(parent); ++row) {
        names << model->index(row, VolumeContentsModel::Name, parent).data().toString();
    }
    return names;
}

}  // namespace hfs::test
