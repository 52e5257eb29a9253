// What the app's test programs share: a sink that keeps what a job reports,
// and the contents model's rows as a view fetches them.
#pragma once

#include <QMutex>
#include <QStringList>

#include <filesystem>
#include <string_view>
#include <vector>

#include "app/BuildJob.h"
#include "app/VolumeContents.h"
#include "support/QWTextTable.h"

namespace hfs::test {

inline constexpr int kBuildTimeout = 120000;  // a guard against a hang, not a measurement

// The text of a key without placeholders, as the app shows it.
inline QString text(std::string_view key) { return QString::fromStdString(QWLocalizedText(key)); }

inline std::filesystem::path toPath(const QString& s) { return std::filesystem::path(s.toStdString()); }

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
