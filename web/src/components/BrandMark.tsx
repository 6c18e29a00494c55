/** The mascot mark: a fox-like chevron in the brand orange, which the accent never changes. */
export function BrandMark({ size = 32 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 64 64" aria-hidden className="brand-mark">
      <rect width="64" height="64" rx="16" fill="#f26122" />
      <path d="M14 17l10 4 8 9 8-9 10-4-4 16-14 15-14-15z" fill="#fff" />
      <path d="M26 34l6 6 6-6" fill="none" stroke="#f26122" strokeWidth="3.2" strokeLinecap="round" strokeLinejoin="round" />
      <circle cx="25" cy="29" r="2.2" fill="#11120f" />
      <circle cx="39" cy="29" r="2.2" fill="#11120f" />
    </svg>
  );
}
