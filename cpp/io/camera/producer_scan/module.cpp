// tavro.io.camera.producer_scan: the module, its constants and its logger.
#include "io/camera/producer_scan/producer_scan.hpp"

namespace tavro::producer_scan {

// Shared handle to this module: the sources read `_CTI_SUFFIX` and `_VENDOR_GLOBS` back through it
// at each call, so values the host reassigns on the module take effect there.
SelfModule self;

namespace {

// Vendor label -> installation patterns, searched in this order. Windows and
// Linux patterns share one list: a pattern of the other system finds nothing.
const std::pair<const char*, std::vector<const char*>> kVendorGlobs[] = {
    {"Basler pylon",
     {"C:/Program Files/Basler/pylon*/Runtime/x64/*.cti",
      "/opt/pylon/lib/gentlproducer/gtl/*.cti",
      "/opt/pylon*/lib/gentlproducer/gtl/*.cti"}},
    {"Hikrobot MVS",
     {"C:/Program Files (x86)/MVS/Runtime/Win64_x64/*.cti",
      "C:/Program Files/MVS/Runtime/Win64_x64/*.cti",
      "/opt/MVS/lib/64/*.cti"}},
    {"Teledyne FLIR Spinnaker",
     {"C:/Program Files/Teledyne/Spinnaker/cti64/*/*.cti",
      "C:/Program Files/Point Grey Research/Spinnaker/cti64/*/*.cti",
      "/opt/spinnaker/lib/spinnaker-gentl/*.cti"}},
    {"Balluff / MATRIX VISION ImpactAcquire",
     {"C:/Program Files/Balluff/ImpactAcquire/bin/x64/mvGenTLProducer.cti",
      "C:/Program Files/MATRIX VISION/mvIMPACT Acquire/bin/x64/mvGenTLProducer.cti",
      "/opt/ImpactAcquire/lib/x86_64/*.cti",
      "/opt/mvIMPACT_Acquire/lib/x86_64/*.cti"}},
    {"Baumer GAPI",
     {"C:/Program Files/Baumer/Baumer GAPI SDK/Components/Bin/x64/*.cti",
      "C:/Program Files/Baumer/*/Components/Bin/x64/*.cti",
      "/opt/baumer*/lib/*.cti"}},
    {"Allied Vision Vimba",
     {"C:/Program Files/Allied Vision/Vimba_*/Vimba*TL/Bin/Win64/*.cti",
      "C:/Program Files/Allied Vision/Vimba X/cti/*.cti",
      "/opt/Vimba_*/Vimba*TL/CTI/x86_64bit/*.cti",
      "/opt/VimbaX*/cti/*.cti"}},
    {"Daheng Galaxy",
     {"C:/Program Files/Daheng Imaging/GalaxySDK/GenTL/Win64/*.cti",
      "/opt/Galaxy_camera/lib/GenTL/*.cti"}},
    {"IDS peak",
     {"C:/Program Files/IDS/ids_peak/**/*.cti",
      "/opt/ids-peak*/**/*.cti"}},
    {"OMRON Sentech",
     {"C:/Program Files/Common Files/OMRON_SENTECH/GenTL/*/*.cti"}},
    {"Euresys eGrabber",
     {"C:/Program Files/Euresys/eGrabber/cti/x86_64/*.cti",
      "/opt/euresys/egrabber/lib/x86_64/*.cti"}},
    {"JAI SDK",
     {"C:/Program Files/JAI/SDK/bin/*.cti",
      "/opt/jai/**/*.cti"}},
    {"Lucid Vision Arena",
     {"C:/Program Files/Lucid Vision Labs/Arena SDK/**/*.cti",
      "/opt/ArenaSDK*/**/*.cti"}},
};

}  // namespace

}  // namespace tavro::producer_scan

NB_MODULE(producer_scan, m) {
  using namespace tavro;
  using namespace tavro::producer_scan;
  // Binds the shared handle to this module, so that every later lookup through `self` reaches this
  // module's attributes, including the check of whether `_expand` has been rebound.
  self.bind(m);
  m.doc() =
      "GenTL producer discovery: finds the .cti files that installed camera SDKs ship, from\n"
      "an explicit path, the GENICAM_GENTL64_PATH / GENICAM_GENTL32_PATH variable, or the\n"
      "known vendor installation paths. Producers are only found here, never loaded.";

  // Read again at every folder scan, where "*" + this suffix forms the glob pattern; a value that
  // does not add up to a str makes that scan raise TypeError.
  m.attr("_CTI_SUFFIX") = ".cti";
  // The vendor table becomes a dict of label to a list of pattern texts. Insertion order keeps the
  // search order, which vendor_candidates walks through items().
  nb::dict table;
  for (const auto& [label, patterns] : kVendorGlobs) {
    nb::list list;
    for (const char* p : patterns) list.append(p);
    table[label] = list;
  }
  m.attr("_VENDOR_GLOBS") = table;
  // Logger taken from the host's logging module under the "tavro.camera.gentl" name.
  m.attr("_log") = host_attr("logging", "getLogger")("tavro.camera.gentl");

  // Also records the first `_expand` object. While that object is still in place,
  // vendor_candidates globs natively; once it is rebound, it calls the replacement and sorts its
  // result instead.
  register_sources(m);
  register_discover(m);
  // Last: every function defined above gets its inspect.Signature.
  tavro::sign_functions(m);
}
