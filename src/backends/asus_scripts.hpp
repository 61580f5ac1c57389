#pragma once
// The PowerShell scripts of the ASUS back-end: fixed texts over the ATK class
// in root\wmi. Lines end in LF; each script starts with a line break and ends
// in a line of blanks. "{}" marks where a number goes.

#include <string_view>

namespace velmora::asus_scripts {

inline constexpr std::string_view PROBE = R"PS(
        $ok = $false
        foreach ($cls in @('AsusAtkWmiMethod','ASUSWMI')) {
            try {
                $o = Get-WmiObject -Namespace root\wmi -Class $cls -ErrorAction Stop |
                     Select-Object -First 1
                if ($o) { $ok = $true; break }
            } catch { }
        }
        if (-not $ok) { Write-Error 'no-atk' }
        Write-Output OK
    )PS";

inline constexpr std::string_view STATUS = R"PS(
        $cls = $null
        foreach ($c in @('AsusAtkWmiMethod','ASUSWMI')) {
            try {
                $cls = Get-WmiObject -Namespace root\wmi -Class $c -ErrorAction Stop |
                       Select-Object -First 1
                if ($cls) { break }
            } catch { }
        }
        if ($null -eq $cls) { throw 'ATK no encontrada' }
        try {
            $r = $cls.DSTS({})
        } catch {
            try { $r = $cls.DSTS([uint32]{}) } catch { throw $_ }
        }
        if ($null -ne $r) {
            if ($r.PSObject.Properties.Name -contains 'DSTS') { Write-Output $r.DSTS }
            elseif ($r.PSObject.Properties.Name -contains 'Data') { Write-Output $r.Data }
            else { Write-Output $r }
        }
        )PS";

inline constexpr std::string_view SET = R"PS(
        $cls = $null
        foreach ($c in @('AsusAtkWmiMethod','ASUSWMI')) {
            try {
                $cls = Get-WmiObject -Namespace root\wmi -Class $c -ErrorAction Stop |
                       Select-Object -First 1
                if ($cls) { break }
            } catch { }
        }
        if ($null -eq $cls) { throw 'ATK no encontrada' }
        [void]$cls.DEVS({}, {})
        Write-Output OK
        )PS";

}
