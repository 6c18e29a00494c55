import { LoaderCircle } from 'lucide-react';

export function Spinner({ size = 14, label }: { size?: number; label?: string }) {
  return <LoaderCircle size={size} className="spinner" aria-label={label} aria-hidden={label ? undefined : true} />;
}
