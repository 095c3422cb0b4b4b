/*
 * Routes a signal-path message to its handler by comparing the type string down a chain, so the
 * first match wins. The return value says whether the type belongs to this group, not whether the
 * edit worked: the handlers' results do not come back here.
 */
#include "controller/PluginController.h"

namespace guitarfx {

bool PluginController::TryHandleSignalPathMessage(const nlohmann::json& message, const std::string& type) {
    // This call already does the work when it returns true, so its branch stays empty and just
    // keeps the later comparisons from running.
    if (TryHandleSlotNodeMessage(message, type)) {
        // "setNodeEnabled", "setNodeParam", "loadNodeResource".
    } else if (type == "updateSignalPathNodeParam") {
        HandleUpdateSignalPathNodeParamRequest(message);
    } else if (type == "updateSignalPathNodeBypass") {
        HandleUpdateSignalPathNodeBypassRequest(message);
    } else if (type == "updateNodeResource") {
        HandleUpdateNodeResourceRequest(message);
    } else if (type == "browseNodeResource") {
        HandleBrowseNodeResourceRequest(message);
    } else if (type == "addSignalPathNode") {
        HandleAddSignalPathNodeRequest(message);
    } else if (type == "splitSignalPathEdge") {
        HandleSplitSignalPathEdgeRequest(message);
    } else if (type == "collapseSignalPathSplit") {
        HandleCollapseSignalPathSplitRequest(message);
    } else if (type == "replaceSignalPathNode") {
        HandleReplaceSignalPathNodeRequest(message);
    } else if (type == "reorderSignalPathNode") {
        HandleReorderSignalPathNodeRequest(message);
    } else if (type == "deleteSignalPathNode") {
        HandleDeleteSignalPathNodeRequest(message);
    } else {
        // The group's other types are taken and, until their handlers exist, ignored.
        return FindMessageGroup(type) == MessageGroup::SignalPath;
    }
    // Reached after a handler ran, even one that refused its message.
    return true;
}

} // namespace guitarfx
