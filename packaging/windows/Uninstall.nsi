; Uninstall.exe of an installed Tessel: runs the uninstaller proper (TesselUninstall.dat
; beside it, written by the setup program) from a copy outside the folder it removes, waits for
; it and ends with its exit code, so a script's `Uninstall.exe /S` returns once everything is
; done. (The uninstaller proper, started directly, would hand over to a copy of itself and
; return at once.) This program itself, and with it the folder, goes a moment after it ends.
;
;   makensis -DVERSION=1.0.1.0 -DSOURCE=<source dir> -DOUT=<Uninstall.exe> Uninstall.nsi
Unicode true
Target amd64-unicode
RequestExecutionLevel admin
SilentInstall silent
Name "Corvane Tessel"
OutFile "${OUT}"
Icon "${SOURCE}\viewer\win32\res\Tessel.ico"
VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "Corvane Tessel"
VIAddVersionKey "CompanyName" "Corvane"
VIAddVersionKey "FileDescription" "Corvane Tessel Uninstall"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Corvane"

!include FileFunc.nsh
!include LogicLib.nsh

Section
SectionEnd

Function .onInit
    ; The caller's switches go on to the uninstaller proper, but for a folder given with _?=
    ; (the form the uninstaller proper takes to wait): the folder is always this one.
    ${GetParameters} $0
    StrLen $3 $0
    StrCpy $4 0
    ${DoWhile} $4 < $3
        StrCpy $5 $0 3 $4
        ${If} $5 == "_?="
            StrCpy $0 $0 $4
            ${Break}
        ${EndIf}
        IntOp $4 $4 + 1
    ${Loop}
    ${IfNot} ${FileExists} "$EXEDIR\TesselUninstall.dat"
        MessageBox MB_ICONSTOP "$EXEDIR\TesselUninstall.dat is missing: Tessel cannot be uninstalled from here." /SD IDOK
        SetErrorLevel 2
        Quit
    ${EndIf}
    InitPluginsDir
    CopyFiles /SILENT /FILESONLY "$EXEDIR\TesselUninstall.dat" "$PLUGINSDIR\Uninstall.exe"
    ClearErrors
    ; _?= runs it where it is, for the folder given, and makes it wait for nothing.
    ExecWait '"$PLUGINSDIR\Uninstall.exe" $0 _?=$EXEDIR' $1
    ${If} ${Errors}
        SetErrorLevel 2
        Quit
    ${EndIf}
    ; Done when the uninstaller proper has removed itself; this program is the last one left,
    ; and a running program cannot be deleted: the copy, started again with /TIDY, deletes it
    ; once it has ended, and the folder with it.
    ${If} $1 == 0
    ${AndIfNot} ${FileExists} "$EXEDIR\TesselUninstall.dat"
        Exec '"$PLUGINSDIR\Uninstall.exe" /TIDY _?=$EXEDIR'
    ${EndIf}
    SetErrorLevel $1
    Quit
FunctionEnd
