import { BrandMark } from '../components/BrandMark';
import { useT } from '../prefs/PreferencesProvider';

export function BootScreen() {
  const t = useT();
  return (
    <div className="boot" data-testid="boot-screen">
      <div className="boot__mark"><BrandMark size={52} /></div>
      <p className="boot__text">{t('Starting local router…')}</p>
    </div>
  );
}
