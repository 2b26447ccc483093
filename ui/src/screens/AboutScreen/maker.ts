// The maker's donation addresses and announcement channel. They are settings
// of the build (VITE_ZENTOR_* variables when the front end is built), never
// written into the source: a wrong address would send someone's money astray,
// so an address that the build does not set is simply not shown.
export interface Donation {
  label: string;
  address: string;
  warningKey: string | null;
}

export interface MakerInfo {
  donations: Donation[];
  channelUrl: string;
}

const env = (name: string): string => String(import.meta.env[name] ?? "").trim();

// The entries in their fixed order; the labels are not translated.
export function makerInfo(read: (name: string) => string = env): MakerInfo {
  const donations: Donation[] = [
    { label: "USDT (Tron / TRC20)", address: read("VITE_ZENTOR_USDT_TRC20"), warningKey: "about.trc20Warning" },
    { label: "USDT (BSC / BEP20)", address: read("VITE_ZENTOR_USDT_BEP20"), warningKey: "about.bep20Warning" },
    { label: "Bitcoin Native Segwit", address: read("VITE_ZENTOR_BTC"), warningKey: null },
  ];
  return { donations: donations.filter((d) => d.address !== ""), channelUrl: read("VITE_ZENTOR_TELEGRAM_URL") };
}
