/*
 * Fixed PowerShell texts that the back-end runs one at a time: a probe, three read scripts and
 * four write scripts, all working on instances found with Get-WmiObject in root\wmi. The read
 * scripts wrap everything in try/catch and print nothing when they find no value, so an empty
 * output means "no answer" rather than a failure. The write scripts throw instead, so a failed
 * write shows up in the process result. Before running, each "{}" must be filled with a decimal
 * number by script_with_numbers, and the count of numbers must match the count of holes.
 */
#pragma once
// The PowerShell scripts of the Lenovo back-end: fixed texts over Lenovo's
// firmware classes in root\wmi. Lines end in LF; each script starts with a
// line break and ends in a line of blanks. "{}" marks where a number goes.

#include <string_view>

namespace velmora::lenovo_scripts {

// Checks the five classes in the order listed and stops at the first one that returns an instance,
// printing "OK:" and that class name. A missing class throws because of -ErrorAction Stop, and the
// empty catch skips it. When no class answers, the script ends in Write-Error 'none'.
inline constexpr std::string_view PROBE = R"PS(
        $classes = @(
            'Lenovo_BiosSetting',
            'LENOVO_GAMEZONE_DATA',
            'LENOVO_BIOS_SETTING_INTERFACE',
            'LENOVO_OTHER_METHOD',
            'LENOVO_UTILITY_DATA'
        )
        foreach ($cls in $classes) {
            try {
                $o = Get-WmiObject -Namespace root\wmi -Class $cls -ErrorAction Stop | Select-Object -First 1
                if ($o) { Write-Output ('OK:' + $cls); exit 0 }
            } catch { }
        }
        Write-Error 'none'
    )PS";

// Prints the CurrentSetting text of the first setting that starts with "BCT", exactly as the
// firmware gives it; parse_lenovo_limit extracts the number from it. Prints nothing when there is
// no such setting or on any error.
inline constexpr std::string_view READ_BIOS_SETTING = R"PS(
        try {
            $s = Get-WmiObject -Namespace root\wmi -Class Lenovo_BiosSetting -ErrorAction Stop |
                 Where-Object { $_.CurrentSetting -like 'BCT*' } |
                 Select-Object -First 1
            if ($null -ne $s) { Write-Output $s.CurrentSetting }
        } catch { }
    )PS";

// Tries the four feature ids in order. The first result that has a 'value' property and a usable
// value wins: 0 prints "OM:100", 1 prints "OM:60", and 40 to 100 prints the value itself, so 80
// gives "OM:80". A value such as 30 is not used, and the next id is tried.
inline constexpr std::string_view READ_OTHER_METHOD = R"PS(
        try {
            $o = Get-WmiObject -Namespace root\wmi -Class LENOVO_OTHER_METHOD -ErrorAction Stop |
                 Select-Object -First 1
            if ($null -eq $o) { return }
            # IDs conocidos para Battery Conservation Mode
            $ids = @(0x0103FFFF, 0x01011FFF, 0x01020000, 0x00030000)
            foreach ($id in $ids) {
                try {
                    $r = $o.GetFeatureValue([uint32]$id)
                    if ($null -ne $r -and $r.PSObject.Properties.Name -contains 'value') {
                        $v = [int]$r.value
                        # Heurística: valor plausible para estado (0/1) o porcentaje directo
                        if ($v -eq 0) { Write-Output 'OM:100'; return }
                        if ($v -eq 1) { Write-Output 'OM:60'; return }
                        if ($v -ge 40 -and $v -le 100) { Write-Output ('OM:' + $v); return }
                    }
                } catch { }
            }
        } catch { }
    )PS";

// Calls GetChargeThreshold only when Get-Member finds that method. It then prints "GZ:" followed
// by the first of Data, Threshold and ChargeThreshold present on the result. The value is not
// range-checked here.
inline constexpr std::string_view READ_GAMEZONE = R"PS(
        try {
            $g = Get-WmiObject -Namespace root\wmi -Class LENOVO_GAMEZONE_DATA -ErrorAction Stop |
                 Select-Object -First 1
            if ($null -ne $g -and ($g | Get-Member -Name GetChargeThreshold -ErrorAction SilentlyContinue)) {
                $r = $g.GetChargeThreshold()
                if ($null -ne $r) {
                    foreach ($p in @('Data','Threshold','ChargeThreshold')) {
                        if ($r.PSObject.Properties.Name -contains $p) { Write-Output ('GZ:' + $r.$p); break }
                    }
                }
            }
        } catch { }
    )PS";

// Takes one number, the limit, so 80 sends 'BCT,80'. Both setting calls and the save run before
// any result is checked. The script succeeds when either return value matches 'Success'.
inline constexpr std::string_view SET_VANTAGE_BCT = R"PS(
        $iface = Get-WmiObject -Namespace root\wmi -Class Lenovo_SetBiosSetting -ErrorAction Stop |
                 Select-Object -First 1
        if ($null -eq $iface) { throw 'Lenovo_SetBiosSetting no disponible' }
        $save = Get-WmiObject -Namespace root\wmi -Class Lenovo_SaveBiosSettings -ErrorAction Stop |
                Select-Object -First 1
        if ($null -eq $save) { throw 'Lenovo_SaveBiosSettings no disponible' }
        $r1 = $iface.SetBiosSetting('BCTInUse,Enabled')
        $r2 = $iface.SetBiosSetting('BCT,{}')
        [void]$save.SaveBiosSettings('')
        $ok1 = $r1.return -match 'Success'
        $ok2 = $r2.return -match 'Success'
        if (-not ($ok1 -or $ok2)) { throw "Resultado: $($r1.return) / $($r2.return)" }
        Write-Output OK
        )PS";

// Takes one number. It throws when the class or its SetChargeThreshold method is missing. The
// method's return value is discarded, so any call that does not throw prints OK.
inline constexpr std::string_view SET_GAMEZONE = R"PS(
        $g = Get-WmiObject -Namespace root\wmi -Class LENOVO_GAMEZONE_DATA -ErrorAction Stop |
             Select-Object -First 1
        if ($null -eq $g) { throw 'GAMEZONE no disponible' }
        $hasMethod = $g | Get-Member -Name SetChargeThreshold -ErrorAction SilentlyContinue
        if ($null -eq $hasMethod) { throw 'SetChargeThreshold no presente en GameZone' }
        [void]$g.SetChargeThreshold({})
        Write-Output OK
        )PS";

// Takes one number and uses the same id list as READ_OTHER_METHOD. The limit is sent as it is to
// each id in turn. The first id whose SetFeatureValue call does not throw prints "OK:" and that
// id. When every id fails, the script throws with the last error message.
inline constexpr std::string_view SET_OTHER_METHOD = R"PS(
        $o = Get-WmiObject -Namespace root\wmi -Class LENOVO_OTHER_METHOD -ErrorAction Stop |
             Select-Object -First 1
        if ($null -eq $o) { throw 'LENOVO_OTHER_METHOD no disponible' }
        $ids = @(0x0103FFFF, 0x01011FFF, 0x01020000, 0x00030000)
        $ok = $false
        $lastErr = ''
        foreach ($id in $ids) {
            try {
                [void]$o.SetFeatureValue([uint32]$id, [uint32]{})
                $ok = $true
                Write-Output ('OK:' + $id)
                break
            } catch {
                $lastErr = $_.Exception.Message
            }
        }
        if (-not $ok) { throw "Ningun ID acepto el valor. Ultimo error: $lastErr" }
        )PS";

// Has three holes, so the caller must pass three numbers. Each number is ORed below a 16-bit id
// shifted up by 16. With 80 the first candidate is 3×65536+80 = 196688. The first SetFeature call
// that does not throw wins.
inline constexpr std::string_view SET_UTILITY_DATA = R"PS(
        $u = Get-WmiObject -Namespace root\wmi -Class LENOVO_UTILITY_DATA -ErrorAction Stop |
             Select-Object -First 1
        if ($null -eq $u) { throw 'LENOVO_UTILITY_DATA no disponible' }
        # Encodings frecuentes: (id:16 << 16) | value:16
        $candidates = @(
            (0x0003 -shl 16) -bor {},
            (0x0103 -shl 16) -bor {},
            (0x0001 -shl 16) -bor {}
        )
        foreach ($c in $candidates) {
            try { [void]$u.SetFeature([uint32]$c); Write-Output ('OK:' + $c); return } catch { }
        }
        throw 'Ningun encoding de SetFeature funciono'
        )PS";

}
