// The edits themselves: what each asks first, and the editor's steps it runs.
// Names are the view's (host form: ':' for an HFS '/'), so are the editor's
// paths; the job reads them in the view's encoding.
#include <QTreeView>

#include "app/BuildJob.h"
#include "app/EditPanels.h"
#include "app/GetInfoDialog.h"
#include "app/ImageEditing.h"
#include "app/VolumeContents.h"
#include "codec/HFSNameEncoding.h"
#include "codec/HFSSerialization.h"
#include "generator/HFSNameMapping.h"
#include "support/QWTextTable.h"

namespace hfs {
namespace {

QString text(const std::string& line) { return QString::fromStdString(line); }

QString quoted(const QString& name) { return QStringLiteral("'%1'").arg(name); }

// An empty path becomes "/", the one spelling of the root that childPath tests for, so every
// folder path passed on to childPath must come from here or follow the same rule.
std::string folderPath(const VolumeContentsModel* model, const QModelIndex& folder) {
    const std::string path = editorPath(model->namesBelowVolume(folder));
    return path.empty() ? std::string("/") : path;
}

// The root adds no prefix, so "New" in "/" gives "New" while "New" in "Docs" gives "Docs/New".
// Without the test, the root would give a doubled slash.
std::string childPath(const std::string& folder, const QString& name) {
    return (folder == "/" ? std::string() : folder + "/") + name.toStdString();
}

// One source of an add and the name it takes on the volume.
struct AddItem {
    std::filesystem::path source;
    // Both are names in the volume's bytes, not host text, so they must go through
    // decodeHFSFilename before they join an editor path. newName stays empty for an item that
    // keeps its own name.
    Bytes name, newName;  // newName: Keep Both's
};

// Keep Both's name, as a file manager numbers a copy: "Name 2", "Name 3", ...
// shortened to fit HFS's 31 bytes.
Bytes keptName(const Bytes& name, const HFSUsedFilenames& used) {
    // The loop ends only on a name missing from `used`, so the caller must already have put there
    // the folder's names and those chosen earlier in the same add. With "Read Me" and "Read Me 2"
    // taken, n = 2 is refused and n = 3 gives "Read Me 3".
    for (uint64_t n = 2;; ++n) {
        const std::string suffix = std::to_string(n);
        Bytes candidate = name;
        candidate.push_back(' ');
        candidate.insert(candidate.end(), suffix.begin(), suffix.end());
        // A name of 30 bytes plus " 2" makes 32, over the limit, so the name is shortened with the
        // number handed along. The shortened form is checked against `used` too, as it may meet
        // another name.
        if (candidate.size() > kHFSLongestFilename) candidate = HFSShortenedName(name, suffix);
        if (!used.contains(candidate)) return candidate;
    }
}

QString countOrName(const QStringList& names) {
    return names.size() == 1 ? quoted(names.front()) : countText(static_cast<uint64_t>(names.size()), "item", "items");
}

}  // namespace

// Sorts the items into three lists (no clash, Replace, Keep Both), asking about each clash, and
// only then starts one edit for all of them. Nothing touches the image while questions are open,
// so Stop can simply return.
void ImageEditing::addItems(const std::vector<std::filesystem::path>& items, const QModelIndex& target) {
    if (busy_ || readOnly_ || items.empty()) return;
    VolumeContentsModel* model = view_->model();
    QModelIndex folder = target.isValid() ? target.siblingAtColumn(0) : model->index(0, 0);
    // A drop on a file's row means the folder that holds the file.
    if (const ContentsEntry* entry = model->entryAt(folder); entry != nullptr && !entry->isFolder) folder = folder.parent();
    if (!folder.isValid()) return;
    std::optional<HFSNameEncoding> encoding = HFSNameEncoding::usableEncodingNamed(view_->nameEncodingName());
    // Must stand before the first HFSEntryNameForHostName below: the clash test compares bytes, so
    // the folder's names and the dropped ones have to be converted in the same encoding. Roman
    // serves when the view's encoding can't be used.
    HFSNameEncodingScope names(encoding ? *encoding : HFSNameEncoding::roman());
    HFSUsedFilenames used;
    // `used` starts as the folder's present names and grows with each item accepted, so two
    // dropped items of the same name from different host folders clash with each other as well.
    for (const QString& name : model->childNames(folder)) used.insert(HFSEntryNameForHostName(name.toStdString()));
    std::vector<AddItem> plain, replace, keepBoth;
    std::optional<ClashAnswer> forAll;
    const QString folderName = QString::fromStdString(model->entryAt(folder)->name);
    for (size_t at = 0; at < items.size(); ++at) {
        AddItem item{items[at], HFSEntryNameForHostName(items[at].filename().string()), {}};
        if (!used.contains(item.name)) {
            used.insert(item.name);
            plain.push_back(item);
            continue;
        }
        // An answer marked to apply to all is reused without asking again. The last argument is
        // how many items follow this one: a clash on the second of five items passes 5 - 1 - 1 =
        // 3.
        ClashAnswer answer = forAll ? *forAll
                                    : panels_->askClash(view_->window(),
                                                        QString::fromStdString(QWLocalizedText(
                                                            "APP_CLASH_QUESTION %@ %@", HFSSerialization::decodeHFSFilename(item.name),
                                                            folderName.toStdString())),
                                                        static_cast<int>(items.size() - at - 1));
        if (answer.applyToAll) forAll = answer;
        switch (answer.choice) {
        case ClashChoice::Stop: return;
        case ClashChoice::Skip: break;
        case ClashChoice::Replace: replace.push_back(item); break;
        case ClashChoice::KeepBoth:
            // The new name is put into `used` at once, so a second Keep Both of the same name in
            // this drop gets the next number.
            item.newName = keptName(item.name, used);
            used.insert(item.newName);
            keepBoth.push_back(item);
            break;
        }
    }
    // Reached with nothing to do when every item was skipped; no empty edit is started.
    if (plain.empty() && replace.empty() && keepBoth.empty()) return;
    HFSEditAddOptions options;
    options.hostOptions = hostOptionsFor(settings_);
    const std::string to = folderPath(model, folder);
    // Keep Both adds the item into a folder of its own at the root, where its
    // name is free, then moves it under its new name: one transaction still.
    QString scratch;
    const QStringList rootNames = model->childNames(model->volumeIndex(folder));
    // `scratch` starts empty, so the body runs at least once and tries number 1, going on to 2
    // only if the root holds that name in any case. The root is searched, not the target folder,
    // because the holder is made there.
    for (int n = 1; scratch.isEmpty() || rootNames.contains(scratch, Qt::CaseInsensitive); ++n)
        scratch = QStringLiteral("folder2hfs adding %1").arg(n);
    std::vector<QStringList> select;
    auto sources = [](const std::vector<AddItem>& list) {
        std::vector<std::filesystem::path> paths;
        for (const AddItem& item : list) paths.push_back(item.source);
        return paths;
    };
    // These places are looked up after the edit, so they use the names as they will be on the
    // volume: the items' own here, the Keep Both names below.
    for (const auto* list : {&plain, &replace})
        for (const AddItem& item : *list) select.push_back(placeOf(folder, QString::fromStdString(HFSSerialization::decodeHFSFilename(item.name))));
    for (const AddItem& item : keepBoth) select.push_back(placeOf(folder, QString::fromStdString(HFSSerialization::decodeHFSFilename(item.newName))));
    // Everything is captured by value, because the steps run on the pool after this function and
    // its locals may be gone. Model indexes are left out for the same reason; only paths and names
    // go along.
    EditSteps steps = [=, plainSources = sources(plain), replaceSources = sources(replace)](HFSVolumeEditor& editor, Error* error) {
        if (!plainSources.empty() && !editor.addItems(plainSources, to, options, error)) return false;
        HFSEditAddOptions replacing = options;
        // Replacing is switched on in a copy of the options, so the plain items and the Keep Both
        // items are still added without it.
        replacing.replace = true;
        if (!replaceSources.empty() && !editor.addItems(replaceSources, to, replacing, error)) return false;
        for (const AddItem& item : keepBoth) {
            const std::string holder = scratch.toStdString();
            // For "Read Me" kept as "Read Me 2" in "Docs": make the holder, add "Read Me" into it,
            // move it to "Docs/Read Me 2", remove the holder. Removing it each time frees its name
            // for the next item. The || chain stops at the first step that fails.
            if (!editor.makeFolder(holder, false, error) || !editor.addItems({item.source}, holder, options, error) ||
                !editor.moveItem(holder + "/" + HFSSerialization::decodeHFSFilename(item.name),
                                 childPath(to, QString::fromStdString(HFSSerialization::decodeHFSFilename(item.newName))), error) ||
                !editor.removeItem(holder, false, error))
                return false;
        }
        return true;
    };
    // Skipped items are not counted in the message.
    const size_t count = plain.size() + replace.size() + keepBoth.size();
    startEdit(text(QWLocalizedText("APP_EDIT_ADD %@ %@", countText(count, "item", "items").toStdString(), folderName.toStdString())),
              folder, steps, select);
}

QModelIndex ImageEditing::currentFolder() const {
    VolumeContentsModel* model = view_->model();
    const QModelIndexList items = view_->selectedItems();
    // Row 0 at the top level is the first volume. With several items selected, the first one alone
    // decides the folder.
    if (items.isEmpty()) return model->index(0, 0);
    const ContentsEntry* entry = model->entryAt(items.front());
    return entry != nullptr && entry->isFolder ? items.front().siblingAtColumn(0) : items.front().parent();
}

bool ImageEditing::nameIsFree(const QModelIndex& folder, const QString& name, const QModelIndex& except) {
    VolumeContentsModel* model = view_->model();
    model->childNames(folder);
    for (int row = 0; row < model->rowCount(folder); ++row) {
        const QModelIndex child = model->index(row, 0, folder);
        // `except` lets an item keep its own name, so a rename from "readme" to "ReadMe" passes
        // although the two match when case is ignored. Callers with no such item pass an invalid
        // index, which equals no child.
        if (child != except.siblingAtColumn(0) && child.data().toString().compare(name, Qt::CaseInsensitive) == 0) {
            say(text(QWLocalizedText("APP_NAME_TAKEN %@ %@", name.toStdString(), model->entryAt(folder)->name)), true);
            return false;
        }
    }
    return true;
}

void ImageEditing::newFolder() {
    if (busy_ || readOnly_) return;
    const QModelIndex folder = currentFolder();
    if (!folder.isValid()) return;
    std::optional<QString> name = panels_->askName(view_->window(), tr("New Folder"), tr("Name of the new folder:"),
                                                   text(QWLocalizedText("APP_NEW_FOLDER_NAME")));
    // No name means the panel was cancelled. The test for it comes first, since *name may not be
    // read without it.
    if (!name || !nameIsFree(folder, *name, {})) return;
    const std::string path = childPath(folderPath(view_->model(), folder), *name);
    startEdit(text(QWLocalizedText("APP_EDIT_NEW_FOLDER %@", name->toStdString())), folder,
              [path](HFSVolumeEditor& editor, Error* error) { return editor.makeFolder(path, false, error); },
              {placeOf(folder, *name)});
}

// Only opens the cell's editor; the edit itself starts in renameItem. The selection is in the
// source model's indexes while the tree shows the filter model, so the index is mapped before the
// tree gets it.
void ImageEditing::renameSelection() {
    const QModelIndexList items = view_->selectedItems();
    if (items.size() != 1 || busy_ || readOnly_) return;
    // In place in the tree; the model hands the name to renameItem.
    const QModelIndex shown = view_->filterModel()->mapFromSource(items.front().siblingAtColumn(0));
    view_->treeView()->setCurrentIndex(shown);
    view_->treeView()->edit(shown);
}

void ImageEditing::renameItem(const QModelIndex& item, const QString& newName) {
    VolumeContentsModel* model = view_->model();
    const ContentsEntry* entry = model->entryAt(item);
    if (entry == nullptr || busy_ || readOnly_ || newName.isEmpty()) return;
    const QString oldName = QString::fromStdString(entry->name);
    const QString what = text(QWLocalizedText("APP_EDIT_RENAME %@ %@", oldName.toStdString(), newName.toStdString()));
    // A volume has no path to move and no folder of siblings to clash with, so it takes its own
    // call. It is selected afterwards by its row number, which the new name does not change.
    if (entry->isVolume) {
        startEdit(what, item, [name = newName.toStdString()](HFSVolumeEditor& editor, Error* error) {
            return editor.setVolumeName(name, error);
        }, {{QString::number(item.row())}});
        return;
    }
    const QModelIndex folder = item.parent();
    if (!nameIsFree(folder, newName, item)) return;
    // A rename is a move within the same folder: "Docs/Old" goes to the full path "Docs/New".
    const std::string from = editorPath(model->namesBelowVolume(item));
    const std::string to = childPath(folderPath(model, folder), newName);
    startEdit(what, item, [from, to](HFSVolumeEditor& editor, Error* error) { return editor.moveItem(from, to, error); },
              {placeOf(folder, newName)});
}

void ImageEditing::deleteSelection() {
    const QModelIndexList items = view_->selectedItems();
    if (items.isEmpty() || busy_ || readOnly_) return;
    VolumeContentsModel* model = view_->model();
    QStringList names;
    std::vector<std::string> paths;
    for (const QModelIndex& item : items) {
        const ContentsEntry* entry = model->entryAt(item);
        // One volume in the selection calls off the whole deletion, before any question is asked.
        if (entry == nullptr || entry->isVolume) return;
        names << QString::fromStdString(entry->name);
        paths.push_back(editorPath(model->namesBelowVolume(item)));
    }
    const QString count = countOrName(names);
    if (!panels_->askQuestion(view_->window(), text(QWLocalizedText("APP_DELETE_QUESTION %@", count.toStdString())),
                              tr("&Delete")))
        return;
    // The deleted rows will be gone, so the folder that held the first of them is selected
    // instead.
    startEdit(text(QWLocalizedText("APP_EDIT_DELETE %@", count.toStdString())), items.front(),
              [paths](HFSVolumeEditor& editor, Error* error) {
                  for (const std::string& path : paths)
                      if (!editor.removeItem(path, true, error)) return false;
                  return true;
              },
              {placeOf(items.front().parent())});
}

void ImageEditing::moveItems(const QList<QPersistentModelIndex>& items, const QModelIndex& folder) {
    if (items.isEmpty() || busy_ || readOnly_ || !folder.isValid()) return;
    VolumeContentsModel* model = view_->model();
    QStringList names;
    std::vector<std::string> paths;
    std::vector<QStringList> select;
    for (const QPersistentModelIndex& item : items) {
        const QString name = item.data().toString();
        // Checked for every item before the edit starts, so one taken name refuses the whole move.
        // No item is excepted: one dropped on the folder it is already in finds its own name there
        // and is refused.
        if (!nameIsFree(folder, name, {})) return;
        names << name;
        paths.push_back(editorPath(model->namesBelowVolume(item)));
        select.push_back(placeOf(folder, name));
    }
    // The target here is the folder itself and the items keep their names, unlike renameItem,
    // which passes the item's full new path.
    const std::string to = folderPath(model, folder);
    startEdit(text(QWLocalizedText("APP_EDIT_MOVE %@ %@", countOrName(names).toStdString(), model->entryAt(folder)->name)),
              folder,
              [paths, to](HFSVolumeEditor& editor, Error* error) {
                  for (const std::string& path : paths)
                      if (!editor.moveItem(path, to, error)) return false;
                  return true;
              },
              select);
}

void ImageEditing::getInfo() {
    const QModelIndexList items = view_->selectedItems();
    // Read-only is not tested here, so the dialog still opens to show the information; the test
    // after it closes keeps any change from being made.
    if (items.size() != 1 || busy_) return;
    VolumeContentsModel* model = view_->model();
    const QModelIndex item = items.front().siblingAtColumn(0);
    const ContentsEntry* entry = model->entryAt(item);
    if (entry == nullptr) return;
    GetInfoDialog dialog(*entry, readOnly_, view_->window());
    if (!panels_->runGetInfo(dialog) || readOnly_ || !dialog.hasChanges()) return;
    std::optional<HFSEditInfo> info = dialog.changedInfo();
    if (!info) return;
    const std::optional<QString> name = dialog.changedName();
    const QModelIndex folder = item.parent();
    // Tested before anything starts, so a taken name also holds back the other changes made in the
    // dialog.
    if (name && !entry->isVolume && !nameIsFree(folder, *name, item)) return;
    const std::string path = entry->isVolume ? std::string("/") : editorPath(model->namesBelowVolume(item));
    const std::string renamed = name && !entry->isVolume ? childPath(folderPath(model, folder), *name) : std::string();
    const bool isVolume = entry->isVolume;
    QStringList place = placeOf(item);
    // The item will be found under its new name after the edit, so the last part of its place is
    // replaced. A volume's place is left as it is.
    if (name && !isVolume) place.back() = *name;
    startEdit(text(QWLocalizedText("APP_EDIT_INFO %@", entry->name)), item,
              [=, info = *info](HFSVolumeEditor& editor, Error* error) {
                  // True when at least one field was changed. A change of name alone skips setInfo
                  // and goes straight to the rename.
                  const bool setsInfo = info.typeCode || info.creatorCode || info.flagsOn || info.flagsOff ||
                                        info.locked || info.label || info.created || info.modified;
                  // The information is set before the rename because `path` is the old path, which
                  // no longer leads to the item once it has moved.
                  if (setsInfo && !editor.setInfo(path, info, error)) return false;
                  if (!name) return true;
                  return isVolume ? editor.setVolumeName(name->toStdString(), error) : editor.moveItem(path, renamed, error);
              },
              {place});
}

void ImageEditing::blessSelection() {
    const QModelIndexList items = view_->selectedItems();
    if (items.size() != 1 || busy_ || readOnly_) return;
    const ContentsEntry* entry = view_->model()->entryAt(items.front());
    if (entry == nullptr || !entry->isFolder) return;
    // A volume row counts as a folder here and stands for its root, "/".
    const std::string path = entry->isVolume ? std::string("/") : editorPath(view_->model()->namesBelowVolume(items.front()));
    startEdit(text(QWLocalizedText("APP_EDIT_BLESS %@", entry->name)), items.front(),
              [path](HFSVolumeEditor& editor, Error* error) { return editor.blessFolder(path, error); },
              {placeOf(items.front())});
}

void ImageEditing::rebuildDesktop() {
    if (busy_ || readOnly_) return;
    // Works without a selection too, since currentFolder then falls back to the first volume.
    const QModelIndex volume = view_->model()->volumeIndex(currentFolder());
    // An add of nothing with --rebuild-desktop's option: only the database goes.
    startEdit(text(QWLocalizedText("APP_EDIT_REBUILD_DESKTOP")), volume, [](HFSVolumeEditor& editor, Error* error) {
        HFSEditAddOptions options;
        options.rebuildDesktop = true;
        return editor.addItems({}, "/", options, error);
    }, {});
}

}  // namespace hfs
