// The list and value rules that the merge of two configuration layers is made
// of. In every rule `mask` is the higher layer and `config` the accumulated
// lower layers; the recorded YAML positions travel with the values.
#pragma once

#include <vector>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace torvy::cli::config::merge_rules {

// StandardMerge()
//
// Protocol-buffer merge of `from` into `to`: set singular values replace,
// repeated fields are concatenated (`to`'s elements first), sub-messages
// merge recursively, and the positions follow the values.
void StandardMerge(google::protobuf::Message& to,
                   const google::protobuf::Message& from);

// KeyedMerge()
//
// base::MergeMessages of the mask's list into the config's; with `exchange`
// the two lists then swap, so the mask holds the merged list.
enum class Mode { kMerge, kReplace };
void KeyedMerge(google::protobuf::Message& config,
                google::protobuf::Message& mask, int field,
                const std::vector<int>& keys, Mode mode, bool exchange);

// Exchange()
//
// Swaps a repeated field of the two messages, with its positions.
void Exchange(google::protobuf::Message& config,
              google::protobuf::Message& mask, int field);

// Append()
//
// The mask's list becomes its own elements followed by the config's.
void Append(google::protobuf::Message& mask,
            const google::protobuf::Message& config, int field);

// CopyRepeated()
//
// `to`'s list becomes a copy of `from`'s, positions included.
void CopyRepeated(google::protobuf::Message& to,
                  const google::protobuf::Message& from, int field);

// FillList()
//
// An empty mask list becomes a copy of the config's.
void FillList(google::protobuf::Message& mask,
              const google::protobuf::Message& config, int field);

// Fill()
//
// When the mask does not set the singular scalar field, it takes the
// config's value and position. "Set" means present, or different from the
// default for fields without presence.
void Fill(google::protobuf::Message& mask,
          const google::protobuf::Message& config, int field);

// ClearPositions()
//
// Drops the recorded positions of one field of `message`.
void ClearPositions(google::protobuf::Message& message, int field);

}  // namespace torvy::cli::config::merge_rules
