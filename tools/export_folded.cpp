// Folded stacks: the calls as a tree of stacks, each node summing the time
// its leaf spent in itself; the lines are made from the tree at the end.
#include "export_folded.h"

#include <array>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelk::tools {

namespace {

struct Node {
    size_t parent = 0;      // 0: the root, which stands for no call
    std::string name;       // the routine's label, made safe for the format
    int64_t selfNs = 0;
};

struct Open {
    size_t node = 0;
    int64_t startNs = 0;
    int64_t calleesNs = 0;  // time in its direct callees so far
};

std::string foldedName(const OpenCall& call) {
    std::string name = narrowToUtf8(routineLabel(call.routine, call.routineId));
    for (char& c : name)
        if (c == ';' || c == '\n' || c == '\r') c = '_';
    return name;
}

}  // namespace

class FoldedWriter::Impl {
public:
    explicit Impl(std::ostream& out) : out_(out) { nodes_.emplace_back(); }

    // The node of `routineId` called from `parent`.
    size_t child(size_t parent, const OpenCall& call) {
        const uint64_t key = (static_cast<uint64_t>(parent) << 32) ^ static_cast<uint32_t>(call.routineId);
        auto [found, added] = children_.try_emplace(key, nodes_.size());
        if (added) {
            Node node;
            node.parent = parent;
            node.name = foldedName(call);
            nodes_.push_back(std::move(node));
        }
        return found->second;
    }

    void finish() {
        // Stacks by their text: two routines of one name give one line.
        std::map<std::string, int64_t> lines;
        std::vector<std::string> text(nodes_.size());
        for (size_t i = 1; i < nodes_.size(); ++i) {
            // A node comes after its parent, whose text is made already.
            const Node& node = nodes_[i];
            text[i] = node.parent == 0 ? node.name : text[node.parent] + ";" + node.name;
            lines[text[i]] += node.selfNs;
        }
        for (const auto& [stack, ns] : lines) out_ << stack << ' ' << (ns + 500) / 1000 << '\n';
        out_.flush();
    }

    std::ostream& out_;
    std::vector<Node> nodes_;
    std::unordered_map<uint64_t, size_t> children_;
    std::array<std::vector<Open>, kSlotCount> open_;
};

FoldedWriter::FoldedWriter(std::ostream& out) : impl_(std::make_unique<Impl>(out)) {}

FoldedWriter::~FoldedWriter() = default;

void FoldedWriter::callBegin(int slot, const OpenCall& call, int /*level*/) {
    Impl& d = *impl_;
    std::vector<Open>& open = d.open_[static_cast<size_t>(slot)];
    Open entry;
    entry.node = d.child(open.empty() ? 0 : open.back().node, call);
    entry.startNs = call.startNs;
    open.push_back(entry);
}

void FoldedWriter::callEnd(int slot, const OpenCall& /*call*/, int /*level*/, int64_t endNs,
                           const TraceEvent* /*exit*/) {
    Impl& d = *impl_;
    std::vector<Open>& open = d.open_[static_cast<size_t>(slot)];
    if (open.empty()) return;  // the engine ends only what it began
    const Open done = open.back();
    open.pop_back();
    const int64_t total = endNs - done.startNs;
    d.nodes_[done.node].selfNs += total - done.calleesNs;
    if (!open.empty()) open.back().calleesNs += total;
}

void FoldedWriter::finish() { impl_->finish(); }

bool FoldedWriter::ok() const { return !impl_->out_.fail(); }

}  // namespace zelk::tools
