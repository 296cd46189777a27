// Installing a new version from the download link that a console sent.
#ifndef ZUDIZERIZ_UPDATE_SELF_UPDATE_H
#define ZUDIZERIZ_UPDATE_SELF_UPDATE_H

// Downloads, unpacks and installs the pending update, then clears the
// request. The restart follows from the configuration check.
void updateZudizeRIz();

#endif
