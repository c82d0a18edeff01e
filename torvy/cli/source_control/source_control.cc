/*
 * Turns the status a tree reports into plain sets and sorted lists of paths. The categories are
 * pointers to sets, so aiming several at one set merges them while the tree fills it.
 * Tree::ListStatusFiles() chains the helpers: it aims the categories at two local sets, has
 * GetStatusFiles() fill them, then empties them into sorted lists.
 */
#include "torvy/cli/source_control/source_control.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace torvy::cli::source_control {

PathSet ListExistingFiles(SourceControl& source_control,
                          const std::vector<base::RelativePath>& directories,
                          const std::vector<base::RelativePath>& files) {
  std::unique_ptr<Commit> head = source_control.GetHeadCommit();
  if (!head) throw std::runtime_error("HEAD does not name a commit");
  PathSet found;
  FileStatusSets sets;
  // `ignored` and `deleted` stay null, which leaves those files out.
  sets.added = &found;
  sets.modified = &found;
  sets.unmodified = &found;
  sets.untracked = &found;
  head->GetTree()->GetStatusFiles(directories, files, sets);
  return found;
}

void SortStatusFiles(Tree::StatusFiles& lists) {
  const auto before = [](const base::RelativePath& a,
                         const base::RelativePath& b) {
    return a.string() < b.string();
  };
  for (std::vector<base::RelativePath>* list :
       {&lists.present, &lists.deleted}) {
    // Sorting comes first because std::unique() drops only neighbours: b, a, b becomes a, b, b and
    // then a, b.
    std::sort(list->begin(), list->end(), before);
    // A path in two sets (a status that names it twice) is listed once.
    list->erase(std::unique(list->begin(), list->end(),
                            [](const base::RelativePath& a,
                               const base::RelativePath& b) {
                              return a.string() == b.string();
                            }),
                list->end());
  }
}

Tree::StatusFiles SortedStatusFiles(PathSet& present, PathSet& deleted) {
  Tree::StatusFiles lists;
  for (auto [from, into] : {std::pair{&present, &lists.present},
                            std::pair{&deleted, &lists.deleted}}) {
    into->reserve(from->size());
    // One pass: the first element of a table emptied from its front is
    // found only after every slot emptied before it.
    for (auto it = from->begin(); it != from->end();) {
      // `it++` steps on before extract() invalidates the element's iterator. The extracted node
      // gives a mutable value, unlike the set's own const elements, so the path can be moved.
      into->push_back(std::move(from->extract(it++).value()));
    }
  }
  SortStatusFiles(lists);
  return lists;
}

FileStatusSets PresentAndDeletedSets(PathSet& present, PathSet& deleted) {
  return {.added = &present,
          .deleted = &deleted,
          .modified = &present,
          .unmodified = &present,
          .untracked = &present};
}

Tree::StatusFiles Tree::ListStatusFiles() {
  PathSet present;
  PathSet deleted;
  const FileStatusSets sets = PresentAndDeletedSets(present, deleted);
  // With no directory and no file nothing would be reported, so one default path is passed.
  GetStatusFiles({base::RelativePath()}, {}, sets);
  return SortedStatusFiles(present, deleted);
}

}  // namespace torvy::cli::source_control
