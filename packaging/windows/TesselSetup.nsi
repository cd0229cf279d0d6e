; The Windows setup program of Tessel: both programs under Program Files\Corvane Tessel,
; the collector registered as the service "TesselServer" (by the program itself) and started,
; the port written as the registry string value Port (and a TCP port, when one is given, as
; TcpPort), a Start-menu entry for the viewer and an uninstaller in Apps.
;
;   makensis -DVERSION=1.0.1.0 -DBUILD=<windows build dir> -DOUT=<setup.exe> TesselSetup.nsi
;
; Silent: TesselSetup-<version>.exe /S [/PORT=1514] [/TCPPORT=1601] [/D=<folder>] (/TCPPORT=
; with nothing after it turns TCP off); the uninstaller
; Uninstall.exe /S keeps the stored logs unless /DELETELOGS is given.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include MUI2.nsh
!include nsDialogs.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include x64.nsh

!define PRODUCT "Corvane Tessel"
!define SERVICE "TesselServer"
!define UNINSTKEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvaneTessel"
!define SETTINGSKEY "Software\Corvane\TesselServer"

Name "${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
OutFile "${OUT}"
InstallDir "$PROGRAMFILES64\Corvane Tessel"
InstallDirRegKey HKLM "${UNINSTKEY}" "InstallLocation"
VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "Corvane"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Corvane"

Var Port
Var PortField
Var TcpPort
Var TcpPortField

!define MUI_ICON "${SOURCE}\viewer\win32\res\Tessel.ico"
!define MUI_UNICON "${SOURCE}\viewer\win32\res\Tessel.ico"
!insertmacro MUI_PAGE_DIRECTORY
Page custom PortPage PortPageLeave
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
    SetRegView 64
    ; The port already set stays unless another is asked for.
    ReadRegStr $Port HKLM "${SETTINGSKEY}" "Port"
    ${If} $Port == ""
        StrCpy $Port "514"
    ${EndIf}
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/PORT=" $1
    ${IfNot} ${Errors}
        StrCpy $Port $1
    ${EndIf}
    ; TCP stays as it was (off when never set) unless /TCPPORT= says otherwise.
    ReadRegStr $TcpPort HKLM "${SETTINGSKEY}" "TcpPort"
    ClearErrors
    ${GetOptions} $0 "/TCPPORT=" $1
    ${IfNot} ${Errors}
        StrCpy $TcpPort $1
    ${EndIf}
FunctionEnd

; Pushes 1 when $TcpPort is empty (TCP off) or a port number, else 0.
Function TcpPortValid
    ${If} $TcpPort == ""
        Push 1
    ${ElseIf} $TcpPort < 1
    ${OrIf} $TcpPort > 65535
        Push 0
    ${Else}
        Push 1
    ${EndIf}
FunctionEnd

Function PortPage
    !insertmacro MUI_HEADER_TEXT "Ports" "The UDP port the collector listens on, and a TCP port if wanted"
    nsDialogs::Create 1018
    Pop $0
    ${NSD_CreateLabel} 0 0 100% 24u "Devices send their log messages to this UDP port of this machine (514 is the usual one). It is kept as the registry value HKLM\${SETTINGSKEY}\Port."
    Pop $0
    ${NSD_CreateLabel} 0 32u 40u 12u "Port:"
    Pop $0
    ${NSD_CreateNumber} 42u 30u 50u 12u "$Port"
    Pop $PortField
    ${NSD_CreateLabel} 0 56u 100% 32u "Senders that use TCP (RFC 6587) send to this TCP port; leave it empty to receive over UDP only. It is kept as the registry value HKLM\${SETTINGSKEY}\TcpPort."
    Pop $0
    ${NSD_CreateLabel} 0 94u 40u 12u "TCP port:"
    Pop $0
    ${NSD_CreateNumber} 42u 92u 50u 12u "$TcpPort"
    Pop $TcpPortField
    nsDialogs::Show
FunctionEnd

Function PortPageLeave
    ${NSD_GetText} $PortField $Port
    ${If} $Port < 1
    ${OrIf} $Port > 65535
        MessageBox MB_ICONEXCLAMATION "The port must be a number from 1 to 65535."
        Abort
    ${EndIf}
    ${NSD_GetText} $TcpPortField $TcpPort
    Call TcpPortValid
    Pop $0
    ${If} $0 != 1
        MessageBox MB_ICONEXCLAMATION "The TCP port must be empty or a number from 1 to 65535."
        Abort
    ${EndIf}
FunctionEnd

Section "Tessel"
    SetRegView 64
    SetShellVarContext all
    ${If} $Port < 1
    ${OrIf} $Port > 65535
        MessageBox MB_ICONSTOP "Port $Port is not a port number 1..65535." /SD IDOK
        SetErrorLevel 2
        Abort
    ${EndIf}
    Call TcpPortValid
    Pop $0
    ${If} $0 != 1
        MessageBox MB_ICONSTOP "TCP port $TcpPort is not a port number 1..65535." /SD IDOK
        SetErrorLevel 2
        Abort
    ${EndIf}
    ; An earlier version's service is stopped so its program can be replaced.
    nsExec::Exec '"$SYSDIR\sc.exe" stop ${SERVICE}'
    Pop $0
    Sleep 1000
    SetOutPath "$INSTDIR"
    File "${BUILD}\collector\TesselServer.exe"
    File "${BUILD}\viewer\win32\TesselClient.exe"
    WriteUninstaller "$INSTDIR\Uninstall.exe"

    WriteRegStr HKLM "${SETTINGSKEY}" "Port" "$Port"
    ${If} $TcpPort == ""
        DeleteRegValue HKLM "${SETTINGSKEY}" "TcpPort"
    ${Else}
        WriteRegStr HKLM "${SETTINGSKEY}" "TcpPort" "$TcpPort"
    ${EndIf}
    ; Registered by the program itself (description, firewall at start); an existing
    ; registration is kept.
    nsExec::ExecToLog '"$INSTDIR\TesselServer.exe" /install /silent'
    Pop $0

    CreateShortcut "$SMPROGRAMS\Tessel Viewer.lnk" "$INSTDIR\TesselClient.exe"

    WriteRegStr HKLM "${UNINSTKEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTKEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTKEY}" "Publisher" "Corvane"
    WriteRegStr HKLM "${UNINSTKEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTKEY}" "DisplayIcon" "$INSTDIR\TesselClient.exe"
    WriteRegStr HKLM "${UNINSTKEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegStr HKLM "${UNINSTKEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTKEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTKEY}" "NoRepair" 1

    ; Start it, and say so when it does not come up (a port in use, for one).
    nsExec::ExecToLog '"$SYSDIR\sc.exe" start ${SERVICE}'
    Pop $0
    StrCpy $1 0
    StrCpy $3 0
    ${Do}
        Sleep 500
        nsExec::ExecToStack '"$SYSDIR\sc.exe" query ${SERVICE}'
        Pop $0
        Pop $2
        IntOp $1 $1 + 1
        ${If} $2 != ""
            Push $2
            Push "RUNNING"
            Call StrContains
            Pop $3
            ${If} $3 == 1
                ${Break}
            ${EndIf}
        ${EndIf}
    ${LoopUntil} $1 >= 30
    ${If} $3 != 1
        StrCpy $4 ""
        ${If} $TcpPort != ""
            StrCpy $4 " (or the TCP port $TcpPort)"
        ${EndIf}
        MessageBox MB_ICONEXCLAMATION "The service ${SERVICE} did not start. The event log (source ${SERVICE}) says why; the port $Port$4 may be in use." /SD IDOK
        SetErrorLevel 3
    ${EndIf}
SectionEnd

; StrContains: pops the needle, then the text; pushes 1 when the text holds the needle.
Function StrContains
    Exch $R0 ; needle
    Exch
    Exch $R1 ; text
    Push $R2
    Push $R3
    Push $R4
    StrLen $R3 $R0
    StrCpy $R4 0
    StrCpy $R2 0
    ${Do}
        StrCpy $R2 $R1 $R3 $R4
        ${If} $R2 == $R0
            StrCpy $R2 1
            ${Break}
        ${EndIf}
        ${If} $R2 == ""
            StrCpy $R2 0
            ${Break}
        ${EndIf}
        IntOp $R4 $R4 + 1
    ${Loop}
    StrCpy $R0 $R2
    Pop $R4
    Pop $R3
    Pop $R2
    Pop $R1
    Exch $R0
FunctionEnd

Section "Uninstall"
    SetRegView 64
    SetShellVarContext all
    nsExec::ExecToLog '"$SYSDIR\sc.exe" stop ${SERVICE}'
    Pop $0
    Sleep 1000
    nsExec::ExecToLog '"$INSTDIR\TesselServer.exe" /uninstall /silent'
    Pop $0
    Delete "$INSTDIR\TesselServer.exe"
    Delete "$INSTDIR\TesselClient.exe"
    Delete "$INSTDIR\Uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\Tessel Viewer.lnk"
    DeleteRegKey HKLM "${UNINSTKEY}"
    ; The stored logs are the administrator's: asked for, kept in silent mode unless told.
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/DELETELOGS" $1
    ${If} ${Errors}
        MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Delete the stored logs in $APPDATA\Corvane\Tessel as well?" /SD IDNO IDNO keep
    ${EndIf}
    RMDir /r "$APPDATA\Corvane\Tessel"
    keep:
SectionEnd
