/*
 * Assigns each listed message type to one handler group through a table built on first use. The
 * table does not steer normal dispatch: HandleMessage offers a message to the groups in turn and
 * records the one that took it. It is asked in two other cases, when a handler has thrown and the
 * group must still be recorded, and at the end of TryHandleLibraryMessage to tell a known Library
 * type from a foreign one. An entry must therefore agree with the handler that really takes the
 * type.
 */
#include "controller/MessageGroups.h"

#include <string>
#include <unordered_map>

namespace guitarfx {
namespace {

using Group = MessageGroup;

// The table is a local static, so the first call builds it, later calls reuse it, and the language
// makes that build happen once even with several threads. Keys are views, not copies: string
// literals last as long as the program, whereas a key taken from a temporary std::string would
// dangle.
const std::unordered_map<std::string_view, MessageGroup>& InboundTypes() {
    // A new Library entry without a handler is swallowed, as TryHandleLibraryMessage returns true
    // for it; an entry of another group without one is declined by every handler and leaves
    // lastDispatchedGroup empty. A type that is handled but not listed still works, yet loses its
    // group if its handler throws. The group cannot be read off the name: "previewRiffTake"
    // belongs to Audio, "saveRiffTake" to Library.
    static const std::unordered_map<std::string_view, MessageGroup> types = {
        {"requestState", Group::Queries},
        {"uiReady", Group::Queries},
        {"getAppInfo", Group::Queries},
        {"getGlobalChain", Group::Queries},
        {"setGlobalChain", Group::Queries},
        {"getEffectCatalog", Group::Queries},
        {"getPresetList", Group::Queries},
        {"getPresetById", Group::Queries},
        {"getPresetFolders", Group::Queries},
        {"setPresetFolders", Group::Queries},
        {"getPresetFavorites", Group::Queries},
        {"setPresetFavorites", Group::Queries},
        {"getPresetRatings", Group::Queries},
        {"setPresetRatings", Group::Queries},
        {"getSetlists", Group::Queries},
        {"setSetlists", Group::Queries},
        {"getTheme", Group::Queries},
        {"setTheme", Group::Queries},
        {"getSignalDiagnostics", Group::Queries},
        {"getPerformanceStats", Group::Queries},
        {"getRiffLibrary", Group::Queries},
        {"setRiffLibraryPath", Group::Queries},

        {"setSetting", Group::Settings},
        {"uiSettingsChanged", Group::Settings},
        {"uiViewStateChanged", Group::Settings},
        {"uiVisibility", Group::Settings},

        {"setParameter", Group::Parameters},
        {"setGlobalChainParam", Group::Parameters},

        {"loadPreset", Group::Presets},
        {"savePreset", Group::Presets},
        {"deletePreset", Group::Presets},
        {"loadModel", Group::Presets},
        {"loadIR", Group::Presets},
        {"browseModel", Group::Presets},
        {"browseIR", Group::Presets},
        {"requestResourceData", Group::Presets},

        {"updateSignalPathNodeParam", Group::SignalPath},
        {"updateSignalPathNodeBypass", Group::SignalPath},
        {"updateNodeResource", Group::SignalPath},
        {"browseNodeResource", Group::SignalPath},
        {"addSignalPathNode", Group::SignalPath},
        {"splitSignalPathEdge", Group::SignalPath},
        {"collapseSignalPathSplit", Group::SignalPath},
        {"replaceSignalPathNode", Group::SignalPath},
        {"reorderSignalPathNode", Group::SignalPath},
        {"deleteSignalPathNode", Group::SignalPath},
        {"setNodeEnabled", Group::SignalPath},
        {"setNodeParam", Group::SignalPath},
        {"loadNodeResource", Group::SignalPath},

        {"addActivePreset", Group::Audio},
        {"removeActivePreset", Group::Audio},
        {"removePreset", Group::Audio},
        {"setPresetMix", Group::Audio},
        {"setPresetPan", Group::Audio},
        {"setPresetMute", Group::Audio},
        {"setPresetSolo", Group::Audio},
        {"setMasterGain", Group::Audio},
        {"setLimiterEnabled", Group::Audio},
        {"setSignalDiagnosticsEnabled", Group::Audio},
        {"runSignalPathTest", Group::Audio},
        {"tuner", Group::Audio},
        {"setTunerEnabled", Group::Audio},
        {"setTunerReference", Group::Audio},
        {"setInputMode", Group::Audio},
        {"setAmpCabState", Group::Audio},
        {"setAutoLevel", Group::Audio},
        {"setMetronome", Group::Audio},
        {"previewDemoAudio", Group::Audio},
        {"stopDemoAudio", Group::Audio},
        {"armRiffCapture", Group::Audio},
        {"startRiffCapture", Group::Audio},
        {"stopRiffCapture", Group::Audio},
        {"importRiffWav", Group::Audio},
        {"trimCapturedRiff", Group::Audio},
        {"previewRiffTake", Group::Audio},
        {"previewCapturedRiff", Group::Audio},

        {"rerunNamCalibration", Group::Library},
        {"importRemoteResource", Group::Library},
        {"saveLocalLibraryResource", Group::Library},
        {"updateLibraryResource", Group::Library},
        {"browseLibraryResourcePath", Group::Library},
        {"importToneSharingPack", Group::Library},
        {"deleteImportedToneSharingPack", Group::Library},
        {"previewRemoteResource", Group::Library},
        {"cancelPreviewResource", Group::Library},
        {"saveBlendDefinition", Group::Library},
        {"deleteBlendDefinition", Group::Library},
        {"saveBlendArchive", Group::Library},
        {"savePresetArchive", Group::Library},
        {"saveLibraryArchive", Group::Library},
        {"saveEffectLayout", Group::Library},
        {"deleteLayout", Group::Library},
        {"exportEffectLayout", Group::Library},
        {"browseLayoutImage", Group::Library},
        {"saveLayoutImage", Group::Library},
        {"cleanupResourceLibrary", Group::Library},
        {"saveCompositeDefinition", Group::Library},
        {"deleteCompositeDefinition", Group::Library},
        {"requestCompositeLibrary", Group::Library},
        {"enterCompositeEditMode", Group::Library},
        {"exitCompositeEditMode", Group::Library},
        {"openAudioPreferences", Group::Library},
        {"saveRiffTake", Group::Library},
        {"loadRiffTakeForEdit", Group::Library},
        {"deleteRiff", Group::Library},
        {"setRiffFavorite", Group::Library},
        {"markRiffUsed", Group::Library},
        {"saveCompositePreset", Group::Library},
        {"loadCompositePreset", Group::Library},
        {"getCompositePresetList", Group::Library},
        {"removeCompositePreset", Group::Library},
    };
    return types;
}

} // namespace

// Looks the text up without copying it, so the view need only stay valid during the call.
// "setGlobalChain" gives Queries and "setGlobalChainParam" gives Parameters, as no prefix is
// matched; an empty text finds no entry.
std::optional<MessageGroup> FindMessageGroup(std::string_view type) {
    const auto& types = InboundTypes();
    // find() leaves the table alone for an unknown type, where operator[] would have to insert and
    // does not compile on a const map.
    const auto found = types.find(type);
    if (found == types.end())
        return std::nullopt;
    return found->second;
}

} // namespace guitarfx
