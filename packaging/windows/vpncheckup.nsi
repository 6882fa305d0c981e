; The Windows installer: the portable folder (scripts/windows) into
; Program Files, a Start menu entry, and an uninstaller in Windows' list of
; programs. Built by scripts/windows with
;   makensis -DVERSION=1.0.8 -DSOURCE=<portable folder> -DOUTFILE=<setup.exe> vpncheckup.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!ifndef VERSION | SOURCE | OUTFILE
!error "makensis needs -DVERSION, -DSOURCE and -DOUTFILE"
!endif

!define KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\vpncheckup"

Name "vpncheckup ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\vpncheckup"
InstallDirRegKey HKLM "${KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "vpncheckup"
    SetRegView 64
    ; The Start menu entry is for every user of the PC.
    SetShellVarContext all
    SetOutPath "$INSTDIR"
    File /r /x vpncheckup.INI "${SOURCE}\*.*"
    ; The settings file beside the program is the provider's: one that is
    ; there already (an update) is kept as it is.
    SetOverwrite off
    File "${SOURCE}\vpncheckup.INI"
    SetOverwrite on
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortcut "$SMPROGRAMS\vpncheckup.lnk" "$INSTDIR\vpncheckup.exe"
    WriteRegStr HKLM "${KEY}" "DisplayName" "vpncheckup"
    WriteRegStr HKLM "${KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${KEY}" "DisplayIcon" "$INSTDIR\vpncheckup.exe"
    WriteRegStr HKLM "${KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    SetRegView 64
    SetShellVarContext all
    Delete "$SMPROGRAMS\vpncheckup.lnk"
    ; What the installer put there, and only that: a report or settings file
    ; of the customer's own in the folder stays, and so does the folder then.
    Delete "$INSTDIR\*.exe"
    Delete "$INSTDIR\*.dll"
    RMDir /r "$INSTDIR\platforms"
    RMDir /r "$INSTDIR\tls"
    RMDir /r "$INSTDIR\imageformats"
    RMDir /r "$INSTDIR\iconengines"
    Delete "$INSTDIR\vpncheckup.INI"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${KEY}"
SectionEnd
