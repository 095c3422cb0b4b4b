#include "controller/PluginController.h"

#include <iostream>

#include "engine/PathText.h"
#include "nam/RegisterAllEffects.h"
#include "platform/AtomicFileWriter.h"
#include "storage/AppPaths.h"
#include "storage/BlendLibrary.h"
#include "storage/FileUtilities.h"
#include "storage/NamCalibrationCache.h"
#include "storage/UserPresetFiles.h"

namespace guitarfx {

PluginController::PluginController(IPluginHost& pluginHost)
    : host(pluginHost),
      namCalibrationQueue(*this, resourceLibraryIndex, GetNamCalibrationCachePath(GetUserDataRoot())) {
    // Registration is process-wide; a second controller registers the same factories again.
    RegisterAllEffects();
    // The stored chains hold the default stages from the start, so the saved state shows the chain
    // that plays and reads back as the same text.
    mixer.SetGlobalChainConfig(GlobalChainConfig{});
    demoPreview = std::make_unique<DemoPreviewService>(
        [this] { return host.GetSampleRate(); }, &mixer, &controllerMutex, &signalPathTest,
        [this](const std::string& message, const std::string& detail) { SendError(message, detail); },
        [this](const std::string& text) { SendUiMessage(text); });
}

PluginController::~PluginController() {
    // The queue waits in its own destructor too; waiting here first keeps a running measurement from
    // outliving anything else of the controller.
    namCalibrationQueue.WaitForTask();
}

void PluginController::Initialize() {
    userDataFolder = host.GetUserDataDirectory();
    userPresetFolder = GetUserPresetsDirectory();
    std::cout << "[Plugin] Initializing. Resource root: " << host.GetResourceRoot().string() << std::endl;

    // A folder that cannot be made shows up later as a failed save.
    EnsureDirectory(userDataFolder);
    EnsureDirectory(GetUserDataRoot());
    EnsureDirectory(userPresetFolder);
    EnsureDirectory(GetUserDataRoot() / "resources");

    mixer.resourceIndex = &resourceLibraryIndex;
    remoteResourcePreview.SetFolder(GetPreviewFolder(GetUserDataRoot()));

    // Fixed order: later loaders read the settings; archives add to the library and the blends;
    // the restored preset may use all of them.
    LoadAppSettings();
    CheckSettingsFolderWritable();
    LoadMetronomeSettings();
    ApplySignalDiagnosticsSetting();
    ApplyInterfaceCalibrationSettings();
    LoadUiSettings();
    // What start-up made of the stored settings is what a refused change goes back to.
    keptAppSettings = appSettings;
    LoadResourceLibrary();
    LoadBlendLibrary();
    LoadFactoryPresetArchives();
    LoadFactoryCompositeDefinitions();
    LoadLayoutLibrary();
    {
        std::lock_guard lock(riffMutex);
        ReloadRiffLibraryIndex();
    }
    RestoreLastSession();
}

void PluginController::CheckSettingsFolderWritable() {
    const std::filesystem::path folder = GetAppSettingsPath().parent_path();
    try {
        EnsureDirectory(folder);
    } catch (const std::filesystem::filesystem_error&) {
        // The probe below fails for it as well.
    }
    if (CanCreateFilesIn(folder))
        return;
    std::cerr << "[Plugin] ERROR: Settings cannot be saved: the folder " << folder.string() << " cannot be written"
              << std::endl;
    SendError("Settings cannot be saved", PathToUtf8(folder));
}

void PluginController::PrepareToPlay(double sampleRate, int blockSize) {
    {
        std::lock_guard lock(controllerMutex);
        mixer.Prepare(sampleRate, blockSize);
        host.SetLatencySamples(mixer.GetLatencySamples());
        if (!host.IsStandalone())
            return;
        clickGenerator.Reset();
        clickResetRequested.store(true, std::memory_order_release);
    }
    // Sample files are read outside the lock; the reload takes it only for the swap.
    ReloadMetronomeClickSamples(sampleRate);
}

void PluginController::ReleaseResources() {
    std::lock_guard lock(controllerMutex);
    mixer.Reset();
    clickResetRequested.store(true, std::memory_order_release);
}

void PluginController::SetAudioBlockSteps(AudioBlockSteps* steps) {
    std::lock_guard lock(controllerMutex);
    blockSteps = steps;
    previewWasPlaying = false;
}

void PluginController::ReportLatency() {
    host.SetLatencySamples(mixer.GetLatencySamples());
}

void PluginController::LoadBlendLibrary() {
    blendList = guitarfx::LoadBlendLibrary(GetBlendLibraryPath(GetUserDataRoot()));
}

void PluginController::LoadFactoryCompositeDefinitions() {
    try {
        const std::filesystem::path resourceRoot = host.GetResourceRoot();
        const std::filesystem::path factoryRoot = resourceRoot / "ui" / "assets" / "composites";
        const std::filesystem::path legacyRoot = userDataFolder / "composites";
        if (!resourceRoot.empty() && std::filesystem::exists(factoryRoot)) {
            compositeLibrary.LoadFromRoot(factoryRoot);
            std::cout << "[Plugin] Loaded factory composite definitions from " << factoryRoot.string() << ": "
                      << compositeLibrary.GetDefinitions().size() << std::endl;
        } else if (!userDataFolder.empty() && std::filesystem::exists(legacyRoot)) {
            compositeLibrary.LoadFromRoot(legacyRoot);
            std::cout << "[Plugin] Loaded legacy factory composite definitions from " << legacyRoot.string() << ": "
                      << compositeLibrary.GetDefinitions().size() << std::endl;
        }
        if (std::filesystem::exists(GetCompositesDirectory())) {
            compositeLibrary.LoadFromRoot(GetCompositesDirectory());
            std::cout << "[Plugin] Composite library total definitions: " << compositeLibrary.GetDefinitions().size()
                      << std::endl;
        }
    } catch (const std::exception& error) {
        std::cerr << "[Plugin] Failed to load composite library: " << error.what() << std::endl;
    }
}

} // namespace guitarfx
