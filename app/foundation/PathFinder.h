#pragma once

#include <QString>

// Discovery of the folders of other programs. Each call looks anew (nothing is cached); a folder
// that is not found gives the program folder and a warning, except in the mirror mode.

// The program folder (see ProgramFolder): the default of every discovery.
QString programFolder();
QString findArma3Path();
QString findSteamPath();
QString findTeamSpeak3Path();
// The TeamSpeak 3 client's user configuration folder, absolute, whether or not it exists.
QString teamSpeak3ConfigPath();
