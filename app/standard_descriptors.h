// Descriptors 0, 1 and 2 are the station's input, log and error reports.
// A program started with one of them closed (`zudizeriz 1>&-`) would hand
// that number to the next file it opens, and its log would then be written
// into that file: the simulated board's pin file, say, where a stray '0'
// reads as a keyed PTT.
#ifndef ZUDIZERIZ_APP_STANDARD_DESCRIPTORS_H
#define ZUDIZERIZ_APP_STANDARD_DESCRIPTORS_H

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so
// that no file the station opens later can take their place. Called first
// thing in main. False when /dev/null cannot be opened.
bool openMissingStandardDescriptors();

#endif
