; The Windows setup program of Tessel: both programs under Program Files\Corvane Tessel,
; the collector registered as the service "TesselServer" (by the program itself) and started,
; the port written as the registry string value Port (and a TCP port, when one is given, as
; TcpPort; a TLS port and its certificate as TlsPort and TlsCertificate), a Start-menu entry
; for the viewer and an uninstaller in Apps.
;
;   makensis -DVERSION=1.0.1.0 -DBUILD=<windows build dir> -DSOURCE=<source dir>
;            -DUNINSTALL_EXE=<Uninstall.exe made from Uninstall.nsi> -DOUT=<setup.exe> TesselSetup.nsi
;
; Silent: TesselSetup-<version>.exe /S [/PORT=1514] [/TCPPORT=1601] [/TLSPORT=6514
; /TLSCERT=<thumbprint or PFX path>] [/D=<folder>] (/TCPPORT= or /TLSPORT= with nothing after
; it turns TCP or TLS off); the uninstaller
; Uninstall.exe /S keeps the stored logs unless /DELETELOGS is given.
;
; Over an existing installation it closes the viewer of that installation (interactive runs
; ask first), stops the service, replaces the programs, keeps the settings, brings the
; service's registration up to date and starts it again. Silent runs never show a box.
; Exit codes: 0 done; 2 a port that is no port number; 3 the service did not start; 4 a
; program of the installation stays in use (a viewer that would not close), nothing replaced
; and the service running as before; 5 the service could not be registered. The uninstaller:
; 0 done, 4 a program stays in use (nothing removed; run it again once it is closed).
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
Var TlsPort
Var TlsPortField
Var TlsCert
Var TlsCertField
Var WasRunning

!define MUI_ICON "${SOURCE}\viewer\win32\res\Tessel.ico"
!define MUI_UNICON "${SOURCE}\viewer\win32\res\Tessel.ico"
!insertmacro MUI_PAGE_DIRECTORY
Page custom PortPage PortPageLeave
!insertmacro MUI_PAGE_INSTFILES
; The last page: where the logs are, how to change the ports, and the viewer to start.
!define MUI_FINISHPAGE_TITLE "Tessel is installed"
!define MUI_FINISHPAGE_TEXT "The messages are kept in C:\ProgramData\Corvane\Tessel\Tessel.<1..7>.log, one file per weekday.$\r$\n$\r$\nPorts: the string values Port, TcpPort and TlsPort (with TlsCertificate) under HKLM\${SETTINGSKEY} (or run this setup again), then restart the service ${SERVICE}.$\r$\nProblems: the event log, source ${SERVICE}."
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_FINISHPAGE_RUN "$INSTDIR\TesselClient.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start the Tessel Viewer"
!insertmacro MUI_PAGE_FINISH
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
    ; TLS likewise: the port and its certificate (a thumbprint in LocalMachine\My or the path
    ; of a PFX file).
    ReadRegStr $TlsPort HKLM "${SETTINGSKEY}" "TlsPort"
    ReadRegStr $TlsCert HKLM "${SETTINGSKEY}" "TlsCertificate"
    ClearErrors
    ${GetOptions} $0 "/TLSPORT=" $1
    ${IfNot} ${Errors}
        StrCpy $TlsPort $1
    ${EndIf}
    ClearErrors
    ${GetOptions} $0 "/TLSCERT=" $1
    ${IfNot} ${Errors}
        StrCpy $TlsCert $1
    ${EndIf}
FunctionEnd

; Pushes 1 when $TlsPort is empty (TLS off) or a port number of its own with a certificate,
; else 0.
Function TlsValid
    ${If} $TlsPort == ""
        Push 1
    ${ElseIf} $TlsPort < 1
    ${OrIf} $TlsPort > 65535
    ${OrIf} $TlsPort == $TcpPort
    ${OrIf} $TlsCert == ""
        Push 0
    ${Else}
        Push 1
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
    ${NSD_CreateLabel} 0 110u 100% 16u "TLS (RFC 5425), empty for none: a port of its own and the certificate, the thumbprint of one with its key in LocalMachine\My or the path of a PFX file without a password."
    Pop $0
    ${NSD_CreateLabel} 0 130u 40u 12u "TLS port:"
    Pop $0
    ${NSD_CreateNumber} 42u 128u 50u 12u "$TlsPort"
    Pop $TlsPortField
    ${NSD_CreateLabel} 100u 130u 45u 12u "Certificate:"
    Pop $0
    ${NSD_CreateText} 146u 128u 154u 12u "$TlsCert"
    Pop $TlsCertField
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
    ${NSD_GetText} $TlsPortField $TlsPort
    ${NSD_GetText} $TlsCertField $TlsCert
    Call TlsValid
    Pop $0
    ${If} $0 != 1
        MessageBox MB_ICONEXCLAMATION "The TLS port must be empty, or a number from 1 to 65535 other than the TCP port with a certificate beside it."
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
    Call TlsValid
    Pop $0
    ${If} $0 != 1
        MessageBox MB_ICONSTOP "TLS port $TlsPort is not a port number 1..65535 of its own with a certificate (/TLSCERT=)." /SD IDOK
        SetErrorLevel 2
        Abort
    ${EndIf}
    ; Over an existing installation: its viewer closed and its service stopped, so both
    ; programs can be replaced. A program that stays in use changes nothing.
    Call CloseViewers
    Pop $0
    ${If} $0 != 1
        MessageBox MB_ICONSTOP "Tessel Viewer is still open: close it, then run the setup again." /SD IDOK
        SetErrorLevel 4
        Abort
    ${EndIf}
    Call StopService
    Pop $WasRunning
    Push "$INSTDIR\TesselServer.exe"
    Call WaitWritable
    Pop $0
    Push "$INSTDIR\TesselClient.exe"
    Call WaitWritable
    Pop $1
    ${If} $0 != 1
    ${OrIf} $1 != 1
        ${If} $WasRunning == 1
            nsExec::Exec '"$SYSDIR\sc.exe" start ${SERVICE}'
            Pop $0
        ${EndIf}
        MessageBox MB_ICONSTOP "A program in $INSTDIR is in use and cannot be replaced; nothing was changed. Close it, then run the setup again." /SD IDOK
        SetErrorLevel 4
        Abort
    ${EndIf}
    SetOutPath "$INSTDIR"
    File "${BUILD}\collector\TesselServer.exe"
    File "${BUILD}\viewer\win32\TesselClient.exe"
    ; Uninstall.exe runs the uninstaller proper and waits for it (Uninstall.nsi).
    File "/oname=Uninstall.exe" "${UNINSTALL_EXE}"
    WriteUninstaller "$INSTDIR\TesselUninstall.dat"

    WriteRegStr HKLM "${SETTINGSKEY}" "Port" "$Port"
    ${If} $TcpPort == ""
        DeleteRegValue HKLM "${SETTINGSKEY}" "TcpPort"
    ${Else}
        WriteRegStr HKLM "${SETTINGSKEY}" "TcpPort" "$TcpPort"
    ${EndIf}
    ${If} $TlsPort == ""
        DeleteRegValue HKLM "${SETTINGSKEY}" "TlsPort"
        DeleteRegValue HKLM "${SETTINGSKEY}" "TlsCertificate"
    ${Else}
        WriteRegStr HKLM "${SETTINGSKEY}" "TlsPort" "$TlsPort"
        WriteRegStr HKLM "${SETTINGSKEY}" "TlsCertificate" "$TlsCert"
    ${EndIf}
    ; Registered by the program itself (description, recovery, event source; the firewall
    ; rule at its start); an existing registration is brought up to date. Its failure text
    ; comes back on stderr instead of in a box of its own.
    System::Call 'kernel32::SetEnvironmentVariableW(w "TESSEL_MESSAGEBOX_STDERR", w "1")'
    nsExec::ExecToStack '"$INSTDIR\TesselServer.exe" /install /silent'
    Pop $0
    Pop $1
    System::Call 'kernel32::SetEnvironmentVariableW(w "TESSEL_MESSAGEBOX_STDERR", p 0)'
    ${If} $0 != 0
        DetailPrint $1
        MessageBox MB_ICONSTOP "The service ${SERVICE} could not be registered: $1" /SD IDOK
        SetErrorLevel 5
        Abort
    ${EndIf}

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

; The installer's and the uninstaller's own copies of the helpers below.
!macro TesselHelpers UN
; Pushes the window handle of a viewer of this installation (class TMainForm, program
; $INSTDIR\TesselClient.exe), or 0: other programs' windows of that class are left alone.
Function ${UN}FindViewer
    Push $R0
    Push $R1
    Push $R2
    Push $R3
    StrCpy $R0 0
    ${Do}
        System::Call 'user32::FindWindowExW(p 0, p R0, w "TMainForm", p 0) p .R0'
        ${If} $R0 == 0
            ${Break}
        ${EndIf}
        System::Call 'user32::GetWindowThreadProcessId(p R0, *i .R1)'
        ; PROCESS_QUERY_LIMITED_INFORMATION
        System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i R1) p .R2'
        ${If} $R2 != 0
            StrCpy $R3 ""
            System::Call 'kernel32::QueryFullProcessImageNameW(p R2, i 0, w .R3, *i ${NSIS_MAX_STRLEN})'
            System::Call 'kernel32::CloseHandle(p R2)'
            ${If} $R3 == "$INSTDIR\TesselClient.exe"
                ${Break}
            ${EndIf}
        ${EndIf}
    ${Loop}
    Pop $R3
    Pop $R2
    Pop $R1
    Exch $R0
FunctionEnd

; Closes the viewers of this installation (an interactive run asks first; a silent one just
; closes them) and waits up to 10 s for them to end. Pushes 1 when none is left, else 0.
Function ${UN}CloseViewers
    Push $R0
    Push $R1
    Call ${UN}FindViewer
    Pop $R0
    ${If} $R0 != 0
        MessageBox MB_OKCANCEL|MB_ICONINFORMATION "Tessel Viewer is open. It is closed now so that its program can be replaced or removed; Cancel leaves it open and stops here." /SD IDOK IDOK close
        StrCpy $R0 0
        Goto done
        close:
        StrCpy $R1 0
        ${Do}
            Call ${UN}FindViewer
            Pop $R0
            ${If} $R0 == 0
                ${Break}
            ${EndIf}
            ${If} $R1 >= 40
                ${Break}
            ${EndIf}
            ; WM_CLOSE
            System::Call 'user32::PostMessageW(p R0, i 0x10, p 0, p 0)'
            Sleep 250
            IntOp $R1 $R1 + 1
        ${Loop}
    ${EndIf}
    ${If} $R0 == 0
        StrCpy $R0 1
    ${Else}
        StrCpy $R0 0
    ${EndIf}
    done:
    Pop $R1
    Exch $R0
FunctionEnd

; Stops the service and waits up to 30 s until the service manager says it has stopped.
; Pushes 1 when it was running (or starting), else 0 (stopped, or not installed).
Function ${UN}StopService
    Push $R0
    Push $R1
    Push $R2
    nsExec::ExecToStack '"$SYSDIR\sc.exe" query ${SERVICE}'
    Pop $R0
    Pop $R1
    StrCpy $R2 0
    ${If} $R0 == 0
        Push $R1
        Push "STOPPED"
        Call ${UN}StrContains
        Pop $R0
        ${If} $R0 != 1
            StrCpy $R2 1
            nsExec::Exec '"$SYSDIR\sc.exe" stop ${SERVICE}'
            Pop $R0
            StrCpy $R0 0
            ${Do}
                nsExec::ExecToStack '"$SYSDIR\sc.exe" query ${SERVICE}'
                Pop $R1
                Pop $R1
                Push $R1
                Push "STOPPED"
                Call ${UN}StrContains
                Pop $R1
                ${If} $R1 == 1
                    ${Break}
                ${EndIf}
                Sleep 250
                IntOp $R0 $R0 + 1
            ${LoopUntil} $R0 >= 120
        ${EndIf}
    ${EndIf}
    StrCpy $R0 $R2
    Pop $R2
    Pop $R1
    Exch $R0
FunctionEnd

; Pops a file name; pushes 1 once the file can be written (or does not exist), waiting up to
; 10 s for a program that is ending, else 0.
Function ${UN}WaitWritable
    Exch $R0
    Push $R1
    Push $R2
    StrCpy $R2 0
    ${Do}
        ${IfNot} ${FileExists} $R0
            StrCpy $R2 1
            ${Break}
        ${EndIf}
        ClearErrors
        FileOpen $R1 $R0 a
        ${IfNot} ${Errors}
            FileClose $R1
            StrCpy $R2 1
            ${Break}
        ${EndIf}
        Sleep 250
        IntOp $R2 $R2 - 1
    ${LoopUntil} $R2 <= -40
    ${If} $R2 != 1
        StrCpy $R2 0
    ${EndIf}
    StrCpy $R0 $R2
    Pop $R2
    Pop $R1
    Exch $R0
FunctionEnd

; StrContains: pops the needle, then the text; pushes 1 when the text holds the needle.
Function ${UN}StrContains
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
!macroend
!insertmacro TesselHelpers ""
!insertmacro TesselHelpers "un."

Function un.onInit
    ; Started again by Uninstall.exe with /TIDY once the uninstall is done: deletes that
    ; program as soon as it has ended (within 10 s), then the folder, and shows nothing.
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/TIDY" $1
    ${IfNot} ${Errors}
        StrCpy $1 0
        ${Do}
            Delete "$INSTDIR\Uninstall.exe"
            ${IfNot} ${FileExists} "$INSTDIR\Uninstall.exe"
                ${Break}
            ${EndIf}
            Sleep 100
            IntOp $1 $1 + 1
        ${LoopUntil} $1 >= 100
        RMDir "$INSTDIR"
        Quit
    ${EndIf}
FunctionEnd

Section "Uninstall"
    SetRegView 64
    SetShellVarContext all
    ; A viewer that stays open would keep its program: nothing is removed then.
    Call un.CloseViewers
    Pop $0
    ${If} $0 != 1
        MessageBox MB_ICONSTOP "Tessel Viewer is still open: close it, then uninstall again." /SD IDOK
        SetErrorLevel 4
        Abort
    ${EndIf}
    ; A viewer this run cannot see (another user's session) holds its program: nothing is
    ; removed then either.
    Push "$INSTDIR\TesselClient.exe"
    Call un.WaitWritable
    Pop $0
    ${If} $0 != 1
        MessageBox MB_ICONSTOP "$INSTDIR\TesselClient.exe is in use (a viewer in another session?); nothing was removed. Close it, then uninstall again." /SD IDOK
        SetErrorLevel 4
        Abort
    ${EndIf}
    Call un.StopService
    Pop $0
    ; The program removes its service, its firewall rule and its event source.
    System::Call 'kernel32::SetEnvironmentVariableW(w "TESSEL_MESSAGEBOX_STDERR", w "1")'
    nsExec::ExecToLog '"$INSTDIR\TesselServer.exe" /uninstall /silent'
    Pop $0
    ; A program just closed or stopped may take a moment to end.
    Push "$INSTDIR\TesselServer.exe"
    Call un.WaitWritable
    Pop $0
    Push "$INSTDIR\TesselClient.exe"
    Call un.WaitWritable
    Pop $0
    Delete "$INSTDIR\TesselServer.exe"
    Delete "$INSTDIR\TesselClient.exe"
    ${If} ${FileExists} "$INSTDIR\TesselServer.exe"
    ${OrIf} ${FileExists} "$INSTDIR\TesselClient.exe"
        ; Kept, with the uninstaller and its Apps entry, for another run.
        MessageBox MB_ICONSTOP "A program in $INSTDIR is in use and could not be removed. Close it, then uninstall again." /SD IDOK
        SetErrorLevel 4
        Abort
    ${EndIf}
    ; Uninstall.exe, when it started this, removes itself and the folder once this ends.
    Delete "$INSTDIR\TesselUninstall.dat"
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
