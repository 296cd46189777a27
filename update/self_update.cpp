#include "update/self_update.h"

#include "app/clock.h"
#include "app/output.h"
#include "station/station.h"
#include "update/command_runner.h"

namespace {

void clearRequest() {
  OvaRPi.rpiUpdateLink = "n/a";
  OvaRPi.rpiUpdateFileName = "";
}

}  // namespace

void updateZudizeRIz() {
  OvaRaspberryPi& rpi = OvaRPi;
  // The link and the file name come from the network: each reaches its
  // program as one argument, and a link that looks like an option is refused.
  if (rpi.rpiUpdateLink == "n/a" || rpi.rpiUpdateFileName.empty() ||
      rpi.rpiUpdateLink.rfind('-', 0) == 0) {
    clearRequest();
    return;
  }
  const std::string link = rpi.rpiUpdateLink;
  const std::string fileName = rpi.rpiUpdateFileName;
  CommandRunner& runner = commandRunner();

  printLine("===== Valid RPiUpdateLink and RPiUpdateFileName ===============" + fileName);
  printLine("===== Download UpdateFile from website ========================");
  runner.run({"wget", "-P", "/tmp/bandix", link});
  sleepSeconds(1);
  printLine("===== Unzip files in /tmp directory ===========================");
  runner.run({"unzip", "-o", "/tmp/bandix/" + fileName, "-d", "/tmp/bandix"});
  sleepSeconds(1);
  printLine("===== Copy bandixrpi, bandixconfig.xml, rc.local files ========");
  runner.run({"sudo", "cp", "/tmp/bandix/zudizeriz", "/usr/local/bin/zudizeriz"});
  runner.run({"sudo", "cp", "/tmp/bandix/bandixconfig.xml", "/usr/local/bin/bandixconfig.xml"});
  runner.run({"sudo", "cp", "/tmp/bandix/rc.local", "/etc/rc.local"});
  sleepSeconds(1);
  printLine("===== Make bandixrpi executable ===============================");
  runner.run({"sudo", "chmod", "+x", "/usr/local/bin/zudizeriz"});
  sleepSeconds(1);
  printLine("===== Touch zudizeRIz - Reboot ================================");
  runner.run({"sudo", "touch", "/usr/local/bin/bandixconfig.xml"});
  clearRequest();
  sleepSeconds(1);
}
